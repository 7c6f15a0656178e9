// The tables of a run over a dataset or an input list, built from the markers its items left
// in the results folder (whichever process or shard wrote them).
//
// A dataset's figures are made the benchmark's way: a sequence's from its counts summed over
// its scored frames, a category's as the mean of its sequences' figures, the overall ones
// as the mean of the categories'. A mean leaves out the members whose figure is empty (a
// denominator of 0), and is empty when every one is. The counts of a category or of the
// whole are sums, for reference.
#pragma once

#include "tools/batch_score.h"
#include "tools/work_shards.h"

#include <string>
#include <vector>

namespace mattecast {

inline constexpr const char* kOverallRow = "overall";

struct TTableRow {
    std::string method;
    std::string category; // kOverallRow for the mean of the categories
    std::string sequence; // empty for a category's or the overall row
    int members = 0;      // sequences in the row
    TScoreCounts counts;
    TScoreFigures figures;
};

struct TSummary {
    TWorkKind kind = TWorkKind::Dataset;
    // A dataset: per method its sequences, then its categories, then the overall row. An
    // input list: one row per finished input (sequence: its name; members: its frames).
    std::vector<TTableRow> rows;
    std::vector<std::string> missing; // the unfinished items' names ("mog2 baseline/highway")
    int items = 0;
};

// The figures of each finished item of `plan`, and the unfinished ones named.
TSummary Summarize(const TWorkPlan& plan);

// The per-category and overall rows as a table for the terminal, one block per method.
std::string TableText(const TSummary& summary);

// Every row as CSV (method,category,sequence,sequences,recall,specificity,fpr,fnr,pwc,
// precision,f_measure,tp,fp,fn,tn; an empty figure is an empty field), and as JSON: per
// method its categories (with their sequences) and the overall figures. An input list: the
// columns method,input,frames.
std::string TableCsv(const TSummary& summary);
std::string TableJson(const TSummary& summary);

// Writes tables.csv and tables.json into `dir`, each put in place by a rename.
void WriteTables(const TSummary& summary, const std::string& dir);
// Removes them: tables that an unfinished item makes stale must not be read as the results.
void RemoveTables(const std::string& dir);

} // namespace mattecast
