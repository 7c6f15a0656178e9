/*
 * Splits a list of video jobs among processes and keeps on disk what each job needs to be resumed.
 * A plan's items are put in a fixed order, a shard takes every count-th one, and the share can be
 * reordered so that long items start first. The manifest ties a results folder to one set of items
 * and settings, and ReadManifest rebuilds a plan from it. Each item has a JSON marker holding its
 * result and a lock file beside that marker, both at paths worked out from the item's method and
 * key.
 */
#include "tools/work_shards.h"

#include "tools/batch_outputs.h"
#include "tools/batch_run.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace mattecast {

namespace {

constexpr const char* kManifestName = "mattecast-run.json";

// The methods in the element's order, for sorting.
int MethodRank(const std::string& method) {
    // Filled on the first call and kept, so sorting does not build the list for each comparison.
    static const std::vector<std::string> order = MethodList();
    const auto at = std::find(order.begin(), order.end(), method);
    // A method not in the list gets the list's size as its rank, so it sorts after the known ones.
    return static_cast<int>(at - order.begin());
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string ReadWholeFile(const std::string& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    // Tells a file that cannot be opened from an empty one, since both give empty text.
    found = static_cast<bool>(in);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// WriteManifest compares this text byte for byte with the stored one, so any change to the fields
// or their layout makes existing results folders count as another run's. QJsonObject keeps its
// keys sorted, so the order of the assignments does not matter.
std::string ManifestText(const TWorkPlan& plan) {
    QJsonObject root;
    root["kind"] = plan.kind == TWorkKind::Dataset ? "dataset" : "inputs";
    root["format"] = Q(plan.format);
    QJsonArray settings;
    for (const std::string& s : plan.settings) settings.append(Q(s));
    root["settings"] = settings;
    QJsonArray items;
    for (const TWorkItem& item : plan.items) {
        QJsonObject entry;
        entry["method"] = Q(item.method);
        entry["key"] = Q(item.key);
        entry["frames"] = item.frames;
        if (plan.kind == TWorkKind::Inputs) entry["input"] = Q(item.input);
        items.append(entry);
    }
    root["items"] = items;
    // Whether there are composites: an input list's items have them in a folder the
    // manifest does not name (the marker lives with the masks).
    root["composites"] = !plan.compositeDir.empty();
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

// The item's destination for an output folder `dir`: <dir>/<method>/<key>, with the
// format's extension for an input list's video files.
std::string Destination(const TWorkPlan& plan, const std::string& dir, const TWorkItem& item) {
    // An empty folder means this output is not wanted; the empty path is passed on, and
    // RemoveLeftovers skips it.
    if (dir.empty()) return {};
    std::string path = (fs::path(dir) / item.method / item.key).string();
    // With method "m", key "clip" and format "mp4" the path ends in m/clip.mp4; for "png" it stays
    // m/clip.
    if (plan.kind == TWorkKind::Inputs && plan.format != "png") path += "." + plan.format;
    return path;
}

// Removes `path` and the temporaries made for it (TemporaryPattern).
void RemoveWithTemporaries(const std::string& path) {
    std::error_code e;
    // Works for a single file and for a folder with its contents; a path that does not exist is no
    // error.
    fs::remove_all(path, e);
    const fs::path target(path);
    const std::string pattern = fs::path(TemporaryPattern(path)).filename().string();
    const std::string stem = pattern.substr(0, pattern.size() - 6); // less the XXXXXX
    for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path(), e)) {
        const std::string name = entry.path().filename().string();
        // The length must match too, so a longer name that merely begins with the stem is kept.
        if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0)
            fs::remove_all(entry.path(), e);
    }
}

} // namespace

// Reads "index/count", counted from 1: "2/4" is the second of four shares, while "0/4", "5/4" and
// "1/2/3" give nullopt.
std::optional<TShard> ParseShard(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    auto number = [](const std::string& part, int& value) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(part.c_str(), &end, 10);
        // strtol would accept leading blanks and a sign, so the first character must be a digit;
        // the check on end refuses trailing text.
        if (part.empty() || !std::isdigit(static_cast<unsigned char>(part[0])) || *end != '\0' ||
            errno != 0 || v < 1 || v > 1000000)
            return false;
        value = static_cast<int>(v);
        return true;
    };
    TShard shard;
    if (!number(text.substr(0, slash), shard.index) || !number(text.substr(slash + 1), shard.count))
        return std::nullopt;
    if (shard.index > shard.count) return std::nullopt;
    return shard;
}

// Positions in the sorted list, not items: with 10 items, shard 2/4 gets 1, 5 and 9. Shares of the
// same count never overlap and together cover the list, provided every process holds it in the
// same order. Both shard numbers must be at least 1; a count of 0 would never advance the loop.
std::vector<size_t> ShareOf(size_t items, TShard shard) {
    std::vector<size_t> share;
    for (size_t i = static_cast<size_t>(shard.index - 1); i < items;
         i += static_cast<size_t>(shard.count))
        share.push_back(i);
    return share;
}

std::vector<size_t> StartOrder(const std::vector<TWorkItem>& items, std::vector<size_t> queue,
                               int jobs) {
    // Starting the longest items first avoids one long item running alone at the end while the
    // other jobs idle. Equal lengths keep their order: frames 10, 50, 50 start as 1, 2, 0. A
    // single job gains nothing, so its queue is left as it is.
    if (jobs > 1)
        std::stable_sort(queue.begin(), queue.end(),
                         [&](size_t a, size_t b) { return items[a].frames > items[b].frames; });
    return queue;
}

void SortItems(std::vector<TWorkItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const TWorkItem& a, const TWorkItem& b) {
        const int ra = MethodRank(a.method), rb = MethodRank(b.method);
        if (ra != rb) return ra < rb;
        return a.key < b.key;
    });
}

std::string TWorkPlan::MaskOut(const TWorkItem& item) const {
    return Destination(*this, maskDir, item);
}

std::string TWorkPlan::CompositeOut(const TWorkItem& item) const {
    return Destination(*this, compositeDir, item);
}

std::string TWorkPlan::Marker(const TWorkItem& item) const {
    // The extension is appended rather than replaced, so a key with a dot stays whole: "a.b" gives
    // a.b.json.
    return (fs::path(ResultsDir()) / item.method / (item.key + ".json")).string();
}

// Readers see either the old file or the complete new one, because the text goes to a temporary
// that is then renamed over the target.
void WriteFileAtomically(const std::string& path, const std::string& text) {
    std::string temporary = TemporaryPattern(path);
    // Fills in the unique name inside the string itself and creates the file; only the name is
    // needed, so the descriptor is closed at once.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) throw BatchError(path + ": cannot write: " + std::strerror(errno));
    close(fd);
    try {
        WriteTextFile(temporary, text);
    } catch (const BatchError&) {
        const int error = errno;
        std::remove(temporary.c_str());
        throw BatchError(path + ": cannot write: " + std::strerror(error));
    }
    (void)chmod(temporary.c_str(), 0644);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because std::remove may change errno.
        const int error = errno;
        std::remove(temporary.c_str());
        throw BatchError(path + ": cannot write: " + std::strerror(error));
    }
}

void WriteManifest(const TWorkPlan& plan) {
    const std::string dir = plan.ResultsDir();
    std::error_code e;
    fs::create_directories(dir, e);
    if (e || !fs::is_directory(dir, e))
        throw BatchError(dir + ": cannot make the results folder: " +
                         (e ? e.message() : std::string("a file has that name")));
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw BatchError(dir + ": cannot write in the results folder: " + std::strerror(errno));
    const std::string path = (fs::path(dir) / kManifestName).string();
    const std::string text = ManifestText(plan);
    bool found = false;
    const std::string old = ReadWholeFile(path, found);
    // The same run started again, or another shard of it, finds its own manifest and carries on.
    if (found && old == text) return;
    if (found)
        throw BatchError(path + ": this folder holds the results of another run (other " +
                         (plan.kind == TWorkKind::Dataset ? "sequences" : "inputs") +
                         ", methods or settings); give another folder or remove it");
    WriteFileAtomically(path, text);
}

TWorkPlan ReadManifest(const std::string& resultsDir) {
    const std::string path = (fs::path(resultsDir) / kManifestName).string();
    bool found = false;
    const std::string text = ReadWholeFile(path, found);
    if (!found) throw BatchError(resultsDir + ": no run's results here (" + path + " is missing)");
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    const QJsonObject root = document.object();
    const QString kind = root["kind"].toString();
    if (document.isNull() || (kind != "dataset" && kind != "inputs") || !root["items"].isArray())
        throw BatchError(path + ": damaged");
    TWorkPlan plan;
    plan.kind = kind == "dataset" ? TWorkKind::Dataset : TWorkKind::Inputs;
    // The composite folder is not restored, so CompositeOut gives an empty path for a plan read
    // from here.
    plan.maskDir = resultsDir;
    plan.format = root["format"].toString("png").toStdString();
    for (const QJsonValue& s : root["settings"].toArray())
        plan.settings.push_back(s.toString().toStdString());
    for (const QJsonValue& value : root["items"].toArray()) {
        const QJsonObject entry = value.toObject();
        TWorkItem item;
        item.method = entry["method"].toString().toStdString();
        item.key = entry["key"].toString().toStdString();
        item.input = entry["input"].toString().toStdString();
        item.frames = entry["frames"].toInt();
        if (item.method.empty() || item.key.empty()) throw BatchError(path + ": damaged");
        plan.items.push_back(std::move(item));
    }
    return plan;
}

// Gives nullopt when the marker is missing, is not a JSON object or lacks a needed number, so a
// damaged marker counts the same as none.
std::optional<TItemRecord> ReadMarker(const TWorkPlan& plan, const TWorkItem& item) {
    bool found = false;
    const std::string text = ReadWholeFile(plan.Marker(item), found);
    if (!found) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    if (!document.isObject()) return std::nullopt;
    const QJsonObject root = document.object();
    TItemRecord record;
    if (plan.kind == TWorkKind::Inputs) {
        if (!root["frames"].isDouble()) return std::nullopt;
        record.frames = root["frames"].toInt();
        return record;
    }
    // toInteger(-1) gives -1 for a fraction such as 1.5, so the test refuses fractions as well as
    // negative counts.
    for (const char* key : {"tp", "fp", "fn", "tn"})
        if (!root[key].isDouble() || root[key].toInteger(-1) < 0) return std::nullopt;
    record.scored = true;
    record.counts.tp = static_cast<uint64_t>(root["tp"].toInteger());
    record.counts.fp = static_cast<uint64_t>(root["fp"].toInteger());
    record.counts.fn = static_cast<uint64_t>(root["fn"].toInteger());
    record.counts.tn = static_cast<uint64_t>(root["tn"].toInteger());
    return record;
}

// This also deletes temporaries another process is still writing for the same item.
void RemoveLeftovers(const TWorkPlan& plan, const TWorkItem& item) {
    for (const std::string& out : {plan.MaskOut(item), plan.CompositeOut(item), plan.Marker(item)})
        if (!out.empty()) RemoveWithTemporaries(out);
}

// Does not wait: if another process has the item, the constructor still succeeds with held_ false,
// so the caller must check it. Only failing to open the file throws.
TItemLock::TItemLock(const TWorkPlan& plan, const TWorkItem& item) {
    const fs::path marker(plan.Marker(item));
    std::error_code e;
    fs::create_directories(marker.parent_path(), e);
    // stem() drops just ".json", so key "a.b" locks .a.b.lock.
    path_ =
        (marker.parent_path() / (std::string(".").append(marker.stem().string()).append(".lock")))
            .string();
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would keep the
    // lock held after this object closes its own.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw BatchError(path_ + ": cannot make the lock: " + std::strerror(errno));
    held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

TItemLock::~TItemLock() {
    // The system also drops the lock when the process dies, so a lock file left behind does not
    // mean the item is taken. Deleting it here could let two processes lock different files under
    // one name.
    if (fd_ >= 0) close(fd_); // lets the lock go; the file stays for the next run
}

} // namespace mattecast
