#include <algorithm>
#include <cstdio>

#include "batch/batch.h"

namespace {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", s);
    return text;
}

}   // namespace

bool outcomeSucceeded(const PortOutcome& o) {
    return o.result == "upgraded" || o.result == "reflashed" || o.result == "current" || o.result == "would upgrade" ||
           o.result == "would reflash";
}

std::string resultText(const PortOutcome& o) { return o.reason.empty() ? o.result : o.result + ": " + o.reason; }

std::string formatTable(const std::vector<PortOutcome>& outcomes) {
    const char* heads[] = {"PORT", "MODEL", "BEFORE", "AFTER", "RESULT", "TIME"};
    std::vector<std::vector<std::string>> rows;
    for (const PortOutcome& o : outcomes)
        rows.push_back({o.port, o.model, o.before, o.after, resultText(o), seconds(o.seconds) + " s"});
    size_t width[6];
    for (int c = 0; c < 6; ++c) {
        width[c] = std::char_traits<char>::length(heads[c]);
        for (const auto& row : rows)
            width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (int c = 0; c < 6; ++c) {
            std::string cell = cells[size_t(c)];
            if (c == 5)
                cell = std::string(width[c] - cell.size(), ' ') + cell;   // times right-aligned
            else if (c < 5)
                cell += std::string(width[c] - cell.size(), ' ');
            text += cell;
            if (c < 5)
                text += "  ";
        }
        return text + "\n";
    };
    std::string table = line({heads[0], heads[1], heads[2], heads[3], heads[4], heads[5]});
    for (const auto& row : rows)
        table += line(row);
    return table;
}

std::string formatJson(const std::vector<PortOutcome>& outcomes, int exitStatus) {
    std::string json = "{\n  \"ports\": [";
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const PortOutcome& o = outcomes[i];
        json += i ? ",\n    {" : "\n    {";
        json += "\"port\": " + jsonString(o.port);
        json += ", \"model\": " + jsonString(o.model);
        json += ", \"version_before\": " + jsonString(o.before);
        json += ", \"version_after\": " + jsonString(o.after);
        json += ", \"result\": " + jsonString(o.result);
        json += ", \"reason\": " + jsonString(o.reason);
        json += ", \"seconds\": " + seconds(o.seconds) + "}";
    }
    json += outcomes.empty() ? "],\n" : "\n  ],\n";
    json += "  \"exit_status\": " + std::to_string(exitStatus) + "\n}\n";
    return json;
}
