// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// Figures of repeated rounds: the benches judge on medians, and print every
// round's figure beside them so the spread shows.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string spread(const std::vector<double>& v, int decimals) {
    std::string out;
    char item[32];
    for (double x : v) {
        std::snprintf(item, sizeof item, "%s%.*f", out.empty() ? "" : " ", decimals, x);
        out += item;
    }
    return out;
}
