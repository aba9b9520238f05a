// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_COMMON_PUBLISH_H
#define CPUSPEND_COMMON_PUBLISH_H

/*
 * Where a check's metrics go: standard output instead of the report
 * (--metrics), a textfile for node-exporter (--textfile), and a
 * Pushgateway (--push), in that order, so that the report is out before
 * anything can fail.
 */

#include <string>

#include "cli.h"
#include "http.h"
#include "metrics.h"
#include "origin.h"

/*
 * The group of a Pushgateway that a check's metrics replace: the program,
 * the node, and the batch system's task index where there is one, so that
 * checks running at once on a node each keep their own.  A pod's name is
 * not taken: it is new for every run, and the groups would pile up.
 */
struct PushGroup {
	std::string job, instance, task;
};

/*
 * The path of the group under a Pushgateway's URL:
 * /metrics/job/JOB/instance/INSTANCE[/task/TASK], a value that is not plain
 * text given in the base64 form the Pushgateway reads.
 */
std::string push_path(const PushGroup &group);

/* PUTs text to the group; "" when the Pushgateway took it, else why not. */
std::string push_metrics(const HttpClient &client, const HttpUrl &gateway,
    const PushGroup &group, const std::string &text);

/*
 * Prints, writes and pushes the metrics as the options ask; 0, or 2 after
 * one line on standard error for each place they could not reach.
 */
int publish_metrics(const Cli &cli, const CopyOptions &o, const Origin &origin,
    const std::string &text);

/*
 * The report, where the options send it: the JSON, the table, or the
 * metrics, printed, written or pushed.  The status is the verdict's, or 2
 * when the metrics could not be sent.
 */
template <typename Report>
int
send_report(const Cli &cli, const CopyOptions &o, const Report &r, int status,
    std::string (*metrics)(const Report &, double now))
{
	if (o.json)
		print_json(r);
	else if (!o.metrics.print)
		print_table(r);
	if (!metrics_wanted(o.metrics))
		return status;
	const int sent = publish_metrics(cli, o, r.origin, metrics(r, unix_seconds()));
	return sent != 0 ? sent : status;
}

#endif
