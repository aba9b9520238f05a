// SPDX-License-Identifier: ISC
/* What every report holds: valid JSON, and the node and job it came from. */

#include "json.h"
#include "origin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

/* Whatever bytes a cgroup's or a node's name held, the report is valid JSON. */
TEST(JsonText, EscapesAndKeepsOnlyValidUtf8)
{
	const std::string bad = "\xef\xbf\xbd";
	const std::pair<std::string, std::string> cases[] = {
	    {"plain /sys/fs/cgroup", "plain /sys/fs/cgroup"},
	    {"a \"quoted\" name\\", "a \"quoted\" name\\"},
	    {"tab\tnew\nline\x01\x1f", "tab\tnew\nline\x01\x1f"},
	    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7"},
	    {"\xff", bad},
	    {"\xc0\xaf", bad + bad},                    /* overlong '/' */
	    {"\xe0\x80\xaf", bad + bad + bad},          /* overlong, 3 bytes */
	    {"\xed\xa0\x80", bad + bad + bad},          /* a surrogate */
	    {"\xf4\x90\x80\x80", bad + bad + bad + bad}, /* past U+10FFFF */
	    {"cut \xe2\x82", "cut " + bad},
	};
	for (const auto &[text, valid] : cases) {
		const std::string line = json_text({{"cgroup", text}, {"n", number_or_null(2, false)}});
		EXPECT_EQ(line.find('\n'), std::string::npos) << line;
		const Json back = Json::parse(line);
		EXPECT_EQ(back["cgroup"], valid) << line;
		EXPECT_TRUE(back["n"].is_null()) << line;
		EXPECT_EQ(valid_utf8(text), valid);
	}
}

TEST(Origin, TheBatchSystemsNameFirst)
{
	setenv("SLURMD_NODENAME", "n1", 1);
	setenv("NODE_NAME", "k8s-node", 1);
	setenv("SLURM_PROCID", "3", 1);
	EXPECT_EQ(origin_from_environment().node, "n1");
	EXPECT_EQ(origin_from_environment().node_from, "SLURMD_NODENAME");
	EXPECT_EQ(origin_from_environment().task, "3");
	unsetenv("SLURMD_NODENAME");
	EXPECT_EQ(origin_from_environment().node, "k8s-node");
	unsetenv("NODE_NAME");
	EXPECT_EQ(origin_from_environment().node_from, "host name");
	EXPECT_NE(origin_from_environment().node, "");
	unsetenv("SLURM_PROCID");
}

}
