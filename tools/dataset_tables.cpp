/*
 * Turns the markers of finished items into rows of figures, and those rows into terminal text, CSV
 * or JSON. Summarize reads the markers and settles the row order, with sequence rows first, then
 * for each method its categories and its overall row. The formatters take only that summary and
 * rely on its order to see where a method's block begins, and on an empty sequence to tell a mean
 * row from a sequence row. An input list takes a shorter path throughout, with frame counts and no
 * figures. WriteTables puts the CSV and JSON forms into a folder, and RemoveTables deletes them.
 */
#include "tools/dataset_tables.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace mattecast {

namespace {

// Each figure's mean over the rows where it is not empty.
TScoreFigures MeanFigures(const std::vector<const TTableRow*>& rows) {
    // A figure that is empty in every row is never assigned here. Values of 0.8, empty and 0.6
    // give 0.7, because n counts 2 rows rather than 3.
    TScoreFigures mean;
    for (const TFigureColumn& column : kFigureColumns) {
        double sum = 0;
        int n = 0;
        for (const TTableRow* row : rows)
            if (const std::optional<double>& v = row->figures.*column.figure) {
                sum += *v;
                ++n;
            }
        if (n > 0) mean.*column.figure = sum / n;
    }
    return mean;
}

// A mean row's figures do not come from these sums. Sequences with tp 1, fn 0 and tp 1, fn 9 have
// recalls of 1 and 0.1, so the category shows 0.55, while the summed counts alone would give 2/11.
TScoreCounts SumCounts(const std::vector<const TTableRow*>& rows) {
    TScoreCounts sum;
    for (const TTableRow* row : rows) {
        sum.tp += row->counts.tp;
        sum.fp += row->counts.fp;
        sum.fn += row->counts.fn;
        sum.tn += row->counts.tn;
    }
    return sum;
}

// `format` must take exactly one double. snprintf cuts the text at 31 characters.
std::string Number(const std::optional<double>& value, const char* format, const char* empty) {
    if (!value) return empty;
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    // A quote inside the field is doubled, so a"b becomes "a""b".
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

QJsonObject RowJson(const TTableRow& row) {
    QJsonObject object;
    for (const TFigureColumn& column : kFigureColumns) {
        const std::optional<double>& v = row.figures.*column.figure;
        // An empty figure is stored as JSON null, so its key is present in every row's object.
        object[column.key] = v ? QJsonValue(*v) : QJsonValue();
    }
    object["tp"] = static_cast<qint64>(row.counts.tp);
    object["fp"] = static_cast<qint64>(row.counts.fp);
    object["fn"] = static_cast<qint64>(row.counts.fn);
    object["tn"] = static_cast<qint64>(row.counts.tn);
    return object;
}

} // namespace

TSummary Summarize(const TWorkPlan& plan) {
    TSummary summary;
    summary.kind = plan.kind;
    // Counts every planned item, finished or not, so that the missing ones can be reported as a
    // part of it.
    summary.items = static_cast<int>(plan.items.size());
    // The sequences' rows first, in the plan's order (by method, category, sequence).
    for (const TWorkItem& item : plan.items) {
        const std::optional<TItemRecord> record = ReadMarker(plan, item);
        if (!record) {
            summary.missing.push_back(item.Name());
            continue;
        }
        TTableRow row;
        row.method = item.method;
        if (plan.kind == TWorkKind::Inputs) {
            row.sequence = item.key;
            // For an input list this field carries frames, not a number of sequences.
            row.members = record->frames;
            summary.rows.push_back(std::move(row));
            continue;
        }
        // The key is split at its first slash: baseline/highway gives category baseline and
        // sequence highway.
        const size_t slash = item.key.find('/');
        row.category = item.key.substr(0, slash);
        row.sequence = item.key.substr(slash + 1);
        row.members = 1;
        row.counts = record->counts;
        row.figures = FiguresOf(record->counts);
        summary.rows.push_back(std::move(row));
    }
    if (plan.kind == TWorkKind::Inputs) return summary;

    // Then per method: each category's mean, and the mean of the categories.
    std::vector<TTableRow> means;
    // Comparing with the last name alone is enough because the plan keeps a method's items
    // together. A method with no finished item is not listed, so it gets no overall row either.
    std::vector<std::string> methods;
    for (const TTableRow& row : summary.rows)
        if (methods.empty() || methods.back() != row.method) methods.push_back(row.method);
    for (const std::string& method : methods) {
        // The map puts the categories in name order. Its pointers lead into summary.rows, so that
        // vector must not grow while they are in use; the new rows wait in `means`.
        std::map<std::string, std::vector<const TTableRow*>> categories;
        for (const TTableRow& row : summary.rows)
            if (row.method == method) categories[row.category].push_back(&row);
        std::vector<TTableRow> categoryRows;
        for (const auto& [category, rows] : categories) {
            TTableRow mean;
            mean.method = method;
            mean.category = category;
            mean.members = static_cast<int>(rows.size());
            mean.counts = SumCounts(rows);
            mean.figures = MeanFigures(rows);
            categoryRows.push_back(std::move(mean));
        }
        std::vector<const TTableRow*> all;
        // Pointers are taken only once categoryRows is complete, since a later push_back could
        // move its elements.
        for (const TTableRow& row : categoryRows) all.push_back(&row);
        TTableRow overall;
        overall.method = method;
        overall.category = kOverallRow;
        for (const TTableRow* row : all) overall.members += row->members;
        overall.counts = SumCounts(all);
        // Each category weighs the same, however many sequences it has. Four sequences averaging
        // 0.9 and a single one at 0.5 give 0.7, not 0.82.
        overall.figures = MeanFigures(all);
        // Moving the rows out empties them, so this has to follow the sums and means read through
        // `all`.
        for (TTableRow& row : categoryRows) means.push_back(std::move(row));
        means.push_back(std::move(overall));
    }
    for (TTableRow& row : means) summary.rows.push_back(std::move(row));
    return summary;
}

std::string TableText(const TSummary& summary) {
    std::string text;
    char cell[64];
    if (summary.kind == TWorkKind::Inputs) {
        for (const TTableRow& row : summary.rows) {
            std::snprintf(cell, sizeof cell, "%-8s ", row.method.c_str());
            // The name is appended outside `cell`, so the buffer's size does not cut it.
            text += cell + row.sequence + ": " + std::to_string(row.members) + " frames\n";
        }
        return text;
    }
    std::string method;
    for (const TTableRow& row : summary.rows) {
        if (!row.sequence.empty()) continue;
        if (row.method != method) {
            method = row.method;
            text += (text.empty() ? "" : "\n") + method + "\n";
            std::snprintf(cell, sizeof cell, "%-20s %4s", "Category", "Seqs");
            text += cell;
            for (const TFigureColumn& column : kFigureColumns) {
                std::snprintf(cell, sizeof cell, " %11s", column.title);
                text += cell;
            }
            text += "\n";
        }
        std::snprintf(cell, sizeof cell, "%-20s %4d", row.category.c_str(), row.members);
        text += cell;
        // The n/a text is padded to 11 characters to line up with the numbers and the column
        // titles.
        for (const TFigureColumn& column : kFigureColumns)
            text.append(" ").append(Number(row.figures.*column.figure, "%11.4f", "        n/a"));
        text += "\n";
    }
    return text;
}

std::string TableCsv(const TSummary& summary) {
    if (summary.kind == TWorkKind::Inputs) {
        std::string csv = "method,input,frames\n";
        for (const TTableRow& row : summary.rows)
            csv += CsvField(row.method) + "," + CsvField(row.sequence) + "," +
                   std::to_string(row.members) + "\n";
        return csv;
    }
    // The fields below must be written in this header's order. A sequence's own row has 1 under
    // sequences.
    std::string csv = "method,category,sequence,sequences";
    for (const TFigureColumn& column : kFigureColumns) csv += std::string(",") + column.key;
    csv += ",tp,fp,fn,tn\n";
    for (const TTableRow& row : summary.rows) {
        csv += CsvField(row.method) + "," + CsvField(row.category) + "," + CsvField(row.sequence) +
               "," + std::to_string(row.members);
        for (const TFigureColumn& column : kFigureColumns)
            csv.append(",").append(Number(row.figures.*column.figure, "%.10g", ""));
        csv += "," + std::to_string(row.counts.tp) + "," + std::to_string(row.counts.fp) + "," +
               std::to_string(row.counts.fn) + "," + std::to_string(row.counts.tn) + "\n";
    }
    return csv;
}

std::string TableJson(const TSummary& summary) {
    QJsonArray methods;
    if (summary.kind == TWorkKind::Inputs) {
        for (const TTableRow& row : summary.rows) {
            QJsonObject object;
            object["method"] = QString::fromStdString(row.method);
            object["input"] = QString::fromStdString(row.sequence);
            object["frames"] = row.members;
            methods.append(object);
        }
        QJsonObject root;
        // In this branch the array holds one object per input, despite its name.
        root["inputs"] = methods;
        return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
    }
    std::string method;
    QJsonObject current;
    QJsonArray categories;
    // Closes the object of the method being gathered and resets the state for the next. The check
    // on an empty name makes the call before the first method do nothing.
    auto flush = [&]() {
        if (method.empty()) return;
        current["method"] = QString::fromStdString(method);
        current["categories"] = categories;
        methods.append(current);
        current = QJsonObject();
        categories = QJsonArray();
    };
    for (const TTableRow& row : summary.rows) {
        if (!row.sequence.empty()) continue;
        if (row.method != method) {
            flush();
            method = row.method;
        }
        QJsonObject object = RowJson(row);
        object["sequences"] = row.members;
        // The overall figures sit beside the categories array, not in it, and carry no category
        // key.
        if (row.category == kOverallRow) {
            current["overall"] = object;
            continue;
        }
        object["category"] = QString::fromStdString(row.category);
        QJsonArray sequences;
        // The method is compared too, because the same category appears under every method that
        // ran it.
        for (const TTableRow& s : summary.rows)
            if (!s.sequence.empty() && s.method == row.method && s.category == row.category) {
                QJsonObject entry = RowJson(s);
                entry["sequence"] = QString::fromStdString(s.sequence);
                sequences.append(entry);
            }
        object["sequence_figures"] = sequences;
        categories.append(object);
    }
    // The loop flushes only when the method changes, so the last one is added here.
    flush();
    QJsonObject root;
    root["methods"] = methods;
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

void WriteTables(const TSummary& summary, const std::string& dir) {
    WriteFileAtomically((fs::path(dir) / "tables.csv").string(), TableCsv(summary));
    WriteFileAtomically((fs::path(dir) / "tables.json").string(), TableJson(summary));
}

void RemoveTables(const std::string& dir) {
    std::error_code e;
    // The error_code overload keeps a failed removal from throwing, and a file that does not exist
    // is no error.
    for (const char* name : {"tables.csv", "tables.json"}) fs::remove(fs::path(dir) / name, e);
}

} // namespace mattecast
