// The work of a dataset or input-list run as items in one fixed order, the share of it that
// one shard of a cluster array does, and what each item leaves in the results folder.
//
// Items are ordered by method (the element's order: mog, mog2, knn, gmg), then by key
// ("category/sequence", or an input's name, compared byte by byte); item i (from 0) belongs
// to shard i % N + 1. Every shard computes the same list, so the shards share the work
// without talking to each other, and each item's files are written by one process only.
//
// An item is finished when its marker, a JSON file beside its outputs, exists: it is put in
// place by a rename after the outputs, so a run killed at any point leaves either a finished
// item or one that is done again. Each item is run under an advisory lock (flock) on a
// hidden file beside its marker, which the system lets go when its process dies.
#pragma once

#include "tools/batch_score.h"

#include <optional>
#include <string>
#include <vector>

namespace mattecast {

struct TShard {
    int index = 1, count = 1; // shard `index` of `count`, from 1
};

// "K/N" with 1 <= K <= N; nullopt for anything else.
std::optional<TShard> ParseShard(const std::string& text);

// The positions (from 0) of the items of `shard` among `items` items.
std::vector<size_t> ShareOf(size_t items, TShard shard);

enum class TWorkKind { Dataset, Inputs };

struct TWorkItem {
    std::string method;
    std::string key;   // "category/sequence", or the input's name
    std::string input; // a folder of pictures, a video file or a camera
    std::string truth; // the groundtruth folder (a dataset); empty otherwise
    int frames = 0;    // the input's frames when known (a folder of pictures), else 0

    std::string Name() const { return method + " " + key; }
};

// Where a run's results go. A dataset writes RESULTS/<method>/<category>/<sequence>/bin000001.png
// ... and the marker RESULTS/<method>/<category>/<sequence>.json (the sequence's figures and
// counts); an input list writes MASKS/<method>/<name>/000001.png ... (or <name>.<format>),
// the same under COMPOSITES, and the marker <results>/<method>/<name>.json ({"frames": N}).
// The results folder (RESULTS, else MASKS, else COMPOSITES) also holds the manifest.
struct TWorkPlan {
    TWorkKind kind = TWorkKind::Dataset;
    std::string maskDir, compositeDir; // a dataset: maskDir is RESULTS
    std::string format = "png";        // an input list: png (folders) or a video extension
    std::vector<std::string> settings; // the options that shape the results, as given
    std::vector<TWorkItem> items;      // in the order above

    const std::string& ResultsDir() const { return maskDir.empty() ? compositeDir : maskDir; }
    std::string MaskOut(const TWorkItem& item) const;      // empty: none
    std::string CompositeOut(const TWorkItem& item) const; // empty: none
    std::string Marker(const TWorkItem& item) const;
};

// Sorts `items` into the order above.
void SortItems(std::vector<TWorkItem>& items);

// The order in which `jobs` jobs side by side start the items `queue` (indices into `items`):
// the longest first (by frames; items of unknown length after them, each group in the order
// given), so that the run does not end with one long item running alone while the other jobs
// have nothing left to do. One job starts them in the order given.
std::vector<size_t> StartOrder(const std::vector<TWorkItem>& items, std::vector<size_t> queue,
                               int jobs);

// The manifest, RESULTS/mattecast-run.json: the kind, the settings and every item, written
// by every shard (identical text, put in place by a rename). Raises BatchError when the
// folder cannot take it, or when it holds the manifest of a different run (other items or
// settings), whose results must not be mixed with these.
void WriteManifest(const TWorkPlan& plan);
// Reads the manifest in `resultsDir`; raises BatchError when there is none or it is damaged.
TWorkPlan ReadManifest(const std::string& resultsDir);

// An item's marker as read back: nullopt when it is missing or damaged (an unfinished item).
struct TItemRecord {
    int frames = 0;
    bool scored = false;
    TScoreCounts counts;
};
std::optional<TItemRecord> ReadMarker(const TWorkPlan& plan, const TWorkItem& item);

// Removes what an unfinished item left: its outputs and the temporaries of a run that was
// killed before it could remove them. Call only while holding the item's lock.
void RemoveLeftovers(const TWorkPlan& plan, const TWorkItem& item);

// The item's lock, held from construction (when Held()) until destruction.
class TItemLock {
public:
    TItemLock(const TWorkPlan& plan, const TWorkItem& item); // raises BatchError when it
                                                             // cannot make the lock file
    ~TItemLock();
    TItemLock(const TItemLock&) = delete;
    TItemLock& operator=(const TItemLock&) = delete;
    bool Held() const { return held_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
};

// Writes `text` to `path` through a temporary beside it and a rename, so that a reader sees
// the old file or the whole new one. Raises BatchError naming `path`.
void WriteFileAtomically(const std::string& path, const std::string& text);

} // namespace mattecast
