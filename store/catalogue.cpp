// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "store/catalogue.h"

#include <iterator>

// Order matters: every look-up takes the first row that fits, and the
// command-mode name look-up relies on the newer T28 family (0x03xx) standing
// before the older one (0x01xx), whose names it shares.
// clang-format off
const ModelEntry modelCatalogue[] = {
//   name                              flashModeId                       label               code    ati3Token ati3Notebook
    {"HalvoFax T28",                   "HalvoFax R34",                   "T28 External",     0x0300},
    {"HalvoFax T28c",                  "HalvoFax R34c",                  "T28 Internal",     0x0301},
    {"HalvoFax T28c PnP",              "HalvoFax R34c PnP",              "T28 Internal PnP", 0x0303},
    {"HalvoFax T28n",                  "HalvoFax R34n",                  "T28 Notebook",     0x0302},
    {"HalvoFax T28 International",     "HalvoFax R34 International",     "T28 External",     0x1300},
    {"HalvoFax T28c International",    "HalvoFax R34c International",    "T28 Internal",     0x1301},
    {"HalvoFax T28 German",            "HalvoFax R34 German",            "T28 External",     0x2300},
    {"HalvoFax T28c German",           "HalvoFax R34c German",           "T28 Internal",     0x2301},
    {"HalvoFax T28",                   "T28 External",                   "T28 External",     0x0100, "KS52F"},
    {"HalvoFax T28c",                  "T28 PC Internal",                "T28 Internal",     0x0101, "KP52RF"},
    {"HalvoFax T28n",                  "T28 Notebook",                   "T28 Notebook",     0x0102, "KS52F",  true},
    {"HalvoFax V.32bis",               "HalvoFax V.32bis",               "V.32bis External", 0x0200},
    {"HalvoFax T14c",                  "HalvoFax T14c",                  "T14 Internal",     0x0201},
    {"HalvoFax V.32bis Voice",         "HalvoFax V.32bis Voice",         "V.32bis External", 0x8200},
    {"HalvoFax T14c Voice",            "HalvoFax T14c Voice",            "T14 Internal",     0x8201},
    {"HalvoFax V.32bis International", "HalvoFax V.32bis International", "V.32bis External", 0x1200},
    {"HalvoFax T14c International",    "HalvoFax T14c International",    "T14 Internal",     0x1201},
    {"HalvoFax V.32bis German",        "HalvoFax V.32bis German",        "V.32bis External", 0x2200},
    {"HalvoFax T14c German",           "HalvoFax T14c German",           "T14 Internal",     0x2201},
    {nullptr,                          nullptr,                          nullptr,            0},   // the end row
};
// clang-format on
constinit const std::span<const ModelEntry> modelCatalogueRows{modelCatalogue, std::size(modelCatalogue) - 1};

namespace {

// clang-format off
const ModelFamily modelFamilies[] = {
//   family          carried          coverage                              crossedBy
    {familyNewerT28, carriedNewerT28, "Only for HalvoFax T28",              CrossOption::toR34},
    {familyOlderT28, carriedOlderT28, "Only for HalvoFax T28/VFC",          CrossOption::toVfc},
    {family14k,      carried14k,      "Only for HalvoFax V.32bis and T14c", CrossOption::none},
};
// clang-format on

}   // namespace

// Masks away region, voice and variant before comparing: 0x2301 gives 0x0300 and so the newer T28
// row. modelNone masks to 0 and modelUnknown to 0x0F00; neither is in the table, so both give
// nullptr and callers must check for it.
const ModelFamily* familyOf(ModelCode code) {
    for (const ModelFamily& f : modelFamilies)
        if (f.family == (code & modelFamilyMask))
            return &f;
    return nullptr;
}

// Compares the whole value, with no mask. carriedNone has no row and gives nullptr. The pointer
// leads into the static table, so it stays valid and is not to be freed.
const ModelFamily* carriedFamilyRow(CarriedFamily carried) {
    for (const ModelFamily& f : modelFamilies)
        if (f.carried == carried)
            return &f;
    return nullptr;
}
