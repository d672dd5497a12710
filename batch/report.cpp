// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <algorithm>
#include <cstdio>

#include "batch/batch.h"

namespace {

// Turns port outcomes into text: an aligned table for people, JSON for programs, and the result
// words in which a port's process reports to the batch. The table and the JSON both take their
// result word from resultWord, and resultFromWord reads the same list the other way. Both also
// rest on utf8Length, the table to measure columns and the JSON to find bytes it must escape. No
// state is kept between calls, so they may come in any order.
struct ResultName {
    PortResult result;
    const char* word;
};

// PortResult::none has no row, so it yields an empty word. A new result needs a row here, or
// takeReport in run.cpp takes its word for an unknown one and marks the port failed.
constexpr ResultName resultNames[] = {
    {PortResult::upgraded, "upgraded"},
    {PortResult::reflashed, "reflashed"},
    {PortResult::current, "current"},
    {PortResult::wouldUpgrade, "would-upgrade"},
    {PortResult::wouldReflash, "would-reflash"},
    {PortResult::noModem, "no-modem"},
    {PortResult::noFirmware, "no-firmware"},
    {PortResult::busy, "busy"},
    {PortResult::failed, "failed"},
};

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte there
// starts none (overlong forms, surrogates and code points past U+10FFFF
// included).
size_t utf8Length(const std::string& text, size_t i) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return 1;
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Checked before any following byte is read, so a sequence cut off by the end of the text
    // counts as invalid.
    if (n == 0 || i + n > text.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    unsigned char d = static_cast<unsigned char>(text[i + 1]);
    // The second byte settles what the first leaves open: E0 9F would be overlong, ED A0 is the
    // surrogate U+D800, and F4 90 is U+110000.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
        return 0;
    return n;
}

std::string seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", s);
    return text;
}

std::string padded(const std::string& text, size_t width) {
    // Measured in columns, not bytes, so that accented names line up. Text already too wide is
    // returned whole, which also keeps width - used from wrapping round.
    size_t used = textColumns(text);
    return used >= width ? text : text + std::string(width - used, ' ');
}

// Breaks `text` at blanks into lines of at most `width` columns; a word
// longer than that is cut.
std::vector<std::string> wrapped(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        while (word.size() > width) {
            // What is gathered so far goes out first, to keep the order: at width 5, "ab cdefghij"
            // gives "ab", "cdefg", "hij".
            if (!line.empty())
                lines.push_back(line);
            line.clear();
            lines.push_back(word.substr(0, width));
            word = word.substr(width);
        }
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // Even a text without words gives one line, so formatTable may take parts[0].
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

// Narrower than this, a reason reads better on lines of its own.
constexpr size_t narrowestReason = 20;

// A port's or model's name shortened in the table goes no narrower: "/dev/t...USB12".
constexpr size_t narrowestName = 12;

// The first `columns` columns of `text`, whole UTF-8 sequences.
std::string leadingColumns(const std::string& text, size_t columns) {
    size_t i = 0;
    for (size_t used = 0; i < text.size() && used < columns; ++used) {
        size_t n = utf8Length(text, i);
        i += n == 0 ? 1 : n;
    }
    return text.substr(0, i);
}

std::string trailingColumns(const std::string& text, size_t columns) {
    size_t total = textColumns(text);
    return total <= columns ? text : text.substr(leadingColumns(text, total - columns).size());
}

}   // namespace

const char* resultWord(PortResult result) {
    for (const ResultName& n : resultNames)
        if (n.result == result)
            return n.word;
    return "";
}

PortResult resultFromWord(const std::string& word) {
    for (const ResultName& n : resultNames)
        if (word == n.word)
            return n.result;
    return PortResult::none;
}

bool resultSucceeded(PortResult r) {
    return r == PortResult::upgraded || r == PortResult::reflashed || r == PortResult::current ||
           r == PortResult::wouldUpgrade || r == PortResult::wouldReflash;
}

std::string resultText(const PortOutcome& o) {
    std::string word = resultWord(o.result);
    return o.reason.empty() ? word : word + ": " + o.reason;
}

// A valid sequence counts as one column and so does each invalid byte: "Zürich" is 7 bytes but 6
// columns.
size_t textColumns(const std::string& text) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++columns) {
        size_t n = utf8Length(text, i);
        i += n == 0 ? 1 : n;
    }
    return columns;
}

std::string shortenedInTheMiddle(const std::string& text, size_t width) {
    if (textColumns(text) <= width)
        return text;
    if (width < 5)
        return leadingColumns(text, width);
    // The end tells ports apart (ttyUSB12, :4002): it keeps the odd column.
    size_t head = (width - 3) / 2;
    return leadingColumns(text, head) + "..." + trailingColumns(text, width - 3 - head);
}

std::string fitLiveLine(std::string name, size_t nameWidth, const std::string& model, size_t modelWidth,
                        const std::string& state, size_t stateWhole, size_t limit) {
    std::string shown = state;
    if (textColumns(name) > nameWidth)
        name = shortenedInTheMiddle(name, nameWidth);
    auto width = [&] { return nameWidth + 2 + (modelWidth ? modelWidth + 2 : 0) + textColumns(shown); };
    auto shortenName = [&](size_t narrowest) {
        if (width() <= limit || nameWidth <= narrowest)
            return;
        nameWidth = std::max(narrowest, nameWidth - std::min(nameWidth, width() - limit));
        name = shortenedInTheMiddle(name, nameWidth);
    };
    // The name gives way to a point, then the reason from its end, then the
    // name again; the result word stays whole.
    shortenName(std::min(textColumns(name), 2 * narrowestName));
    if (width() > limit && textColumns(state) > stateWhole) {
        size_t room = limit - std::min(limit, width() - textColumns(shown));
        if (room >= stateWhole + 6)
            shown = leadingColumns(state, room - 3) + "...";
        else
            shown = leadingColumns(state, stateWhole);
    }
    shortenName(std::min(textColumns(name), size_t(7)));
    std::string line = name + std::string(nameWidth - std::min(nameWidth, textColumns(name)) + 2, ' ');
    if (modelWidth) {
        std::string cut = leadingColumns(model, modelWidth);
        line += cut + std::string(modelWidth - std::min(modelWidth, textColumns(cut)) + 2, ' ');
    }
    line += shown;
    return textColumns(line) <= limit ? line : leadingColumns(line, limit);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8Length(text, i);
        char escaped[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (n == 0) {
            snprintf(escaped, sizeof escaped, "\\udc%02x", c);
            out += escaped;
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += text.substr(i, n);
        }
        i += n == 0 ? 1 : n;
    }
    return out + "\"";
}

std::string formatTable(const std::vector<PortOutcome>& outcomes, size_t width) {
    constexpr size_t columns = 6;
    const char* heads[columns] = {"PORT", "MODEL", "BEFORE", "AFTER", "RESULT", "TIME"};
    std::vector<std::vector<std::string>> rows;
    for (const PortOutcome& o : outcomes)
        rows.push_back({o.port, o.model, o.before, o.after, resultWord(o.result), seconds(o.seconds) + " s"});
    size_t widths[columns];
    size_t fixed = 0;   // where the reason column starts
    for (size_t c = 0; c < columns; ++c) {
        widths[c] = std::char_traits<char>::length(heads[c]);
        for (const auto& row : rows)
            widths[c] = std::max(widths[c], textColumns(row[c]));
        fixed += widths[c] + 2;
    }
    // Rows wider than the terminal: the port's names, then the models, are
    // shortened in the middle; the result word and the time stay whole.
    for (size_t c : {size_t(0), size_t(1)}) {
        if (width == 0 || fixed - 2 <= width || widths[c] <= narrowestName)
            continue;
        size_t narrower = std::max(narrowestName, widths[c] - std::min(widths[c], fixed - 2 - width));
        fixed -= widths[c] - narrower;
        widths[c] = narrower;
        for (auto& row : rows)
            row[c] = shortenedInTheMiddle(row[c], narrower);
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < columns; ++c) {
            const std::string& cell = cells[c];
            if (c == 5)   // times right-aligned
                text += std::string(widths[c] - cell.size(), ' ') + cell;
            else
                text += padded(cell, widths[c]) + "  ";
        }
        return text;
    };
    size_t longest = 0;
    for (const PortOutcome& o : outcomes)
        longest = std::max(longest, textColumns(o.reason));
    // Too narrow a column: each reason goes on lines of its own.
    const bool under = width != 0 && fixed + longest > width && width < fixed + narrowestReason;
    std::string table = line({heads[0], heads[1], heads[2], heads[3], heads[4], heads[5]});
    table += longest && !under ? "  REASON\n" : "\n";
    for (size_t r = 0; r < rows.size(); ++r) {
        table += line(rows[r]);
        const std::string& reason = outcomes[r].reason;
        if (reason.empty()) {
            table += "\n";
        } else if (under) {
            table += "\n";
            for (const std::string& part : wrapped(reason, std::max(width, 4 + narrowestReason) - 4))
                table += "    " + part + "\n";
        } else {
            std::vector<std::string> parts = wrapped(reason, width == 0 ? SIZE_MAX : width - fixed);
            table += "  " + parts[0] + "\n";
            for (size_t k = 1; k < parts.size(); ++k)
                table += std::string(fixed, ' ') + parts[k] + "\n";
        }
    }
    return table;
}

std::string formatJson(const std::vector<PortOutcome>& outcomes, int exitStatus) {
    std::string json = "{\n  \"ports\": [";
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const PortOutcome& o = outcomes[i];
        // The comma goes before each object but the first, so none trails the last.
        json += i ? ",\n    {" : "\n    {";
        json += "\"port\": " + jsonString(o.port);
        json += ", \"model\": " + jsonString(o.model);
        json += ", \"version_before\": " + jsonString(o.before);
        json += ", \"version_after\": " + jsonString(o.after);
        json += ", \"result\": " + jsonString(resultWord(o.result));
        json += ", \"reason\": " + jsonString(o.reason);
        json += std::string(", \"version_unchanged\": ") + (o.sameVersion ? "true" : "false");
        json += ", \"seconds\": " + seconds(o.seconds) + "}";
    }
    json += outcomes.empty() ? "],\n" : "\n  ],\n";
    json += "  \"exit_status\": " + std::to_string(exitStatus) + "\n}\n";
    return json;
}
