// Runs over many inputs: every sequence of a change-detection dataset, or every line of an
// input list, with every chosen method. One item (a method over one input) is one process
// of this program (--item), run through RunBatch; up to `jobs` of them run side by side,
// each limited to its share of the processors. Finished items are skipped, so a run that
// was stopped or killed goes on where it was when started again, and --shard K/N lets the
// tasks of a cluster array each do their own share into one results folder.
#pragma once

#include "tools/batch_run.h"
#include "tools/dataset_tables.h"
#include "tools/work_shards.h"

#include <functional>
#include <string>
#include <vector>

namespace mattecast {

struct TWorkOptions {
    std::string dataset;               // ROOT of a dataset
    std::string inputs;                // a list file of inputs
    std::string out;                   // a dataset's RESULTS
    std::vector<std::string> methods;  // as given ("all" for every one); empty: mog2
    std::string format = "png";        // an input list's outputs: png folders or a video kind
    int jobs = 0;                      // 0: one per processor
    TShard shard;                      // the share of the work to do
    std::string item;                  // run this item alone, in this process
    int progressFd = -1;               // --item: where to write "frames total" lines
    std::vector<std::string> settings; // the options that shape the results, as given
};

// What the run tells its caller, on the calling thread.
struct TWorkHooks {
    std::function<void(const TBatchProgress&)> progress; // sequences and frames so far
    std::function<void(const std::string&)> warning;
    std::function<void(const std::string&)> message; // a line an item's process wrote
};

// The processors this process may use (its affinity), at least 1.
int AvailableProcessors();

// The whole plan of a run: every item in order, with the results' folders. Raises
// BatchError for a dataset or list with faults (every one named) and BatchUsageError for
// options that do not fit together.
TWorkPlan PlanWork(const TWorkOptions& work, const TBatchOptions& options,
                   std::vector<std::string>& warnings);

// The outcome of a run's share.
struct TWorkOutcome {
    int done = 0, skipped = 0;       // run now; finished before
    std::vector<std::string> failed; // items that failed (their messages went to `message`)
    int signal = 0;                  // the signal that stopped the run, 0 for none
};

// Runs the items of `work.shard` that are not finished yet, `work.jobs` at a time, each as
// `program` (this program's path) with `forward` (the command line's options, less those
// that choose the share), --method, --item, --threads and --progress-fd. SIGINT and SIGTERM
// are passed on to the running items, which give up without leaving results, and no item
// starts after them.
TWorkOutcome RunShare(const TWorkPlan& plan, const TWorkOptions& work, const TBatchOptions& options,
                      const std::string& program, const std::vector<std::string>& forward,
                      const TWorkHooks& hooks, TSignalWatch& signalWatch);

// Runs the one item `work.item` (with the one method in work.methods) in this process under
// its lock: a finished item is left as it is (result.frames from its marker), an unfinished
// one is cleared and run. Raises BatchError when another process holds its lock.
TBatchResult RunItem(const TWorkOptions& work, const TBatchOptions& options,
                     const TBatchHooks& hooks);

} // namespace mattecast
