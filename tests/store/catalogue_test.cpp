// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "store/catalogue.h"

namespace {

// First row, from `from` on, whose column equals `text` exactly; -1 for none.
int firstRow(const char* ModelEntry::*column, const char* text, int from = 0) {
    for (int i = from; modelCatalogue[i].name; ++i)
        if (std::strcmp(modelCatalogue[i].*column, text) == 0)
            return i;
    return -1;
}

// The row of a code; -1 for none.
int rowOf(ModelCode code) {
    for (int i = 0; modelCatalogue[i].name; ++i)
        if (modelCatalogue[i].code == code)
            return i;
    return -1;
}

TEST(Catalogue, RowsThenEndRowAndItsInvariants) {
    int rows = 0;
    std::set<ModelCode> codes;
    std::set<std::string> flashIds;
    for (; modelCatalogue[rows].name; ++rows) {
        const ModelEntry& row = modelCatalogue[rows];
        SCOPED_TRACE(row.flashModeId ? row.flashModeId : "(no flash id)");
        ASSERT_NE(row.flashModeId, nullptr);
        ASSERT_NE(row.label, nullptr);
        EXPECT_TRUE(codes.insert(row.code).second) << "code repeats";
        EXPECT_TRUE(flashIds.insert(row.flashModeId).second) << "flash id repeats";
        EXPECT_EQ(row.code & 0x4000, 0);
        EXPECT_LE(std::strlen(row.name), 30u);
        EXPECT_LE(std::strlen(row.flashModeId), 30u);
        // The facts beside the row: a known family, and ATI3 tokens only
        // where the older family names itself so.
        EXPECT_NE(familyOf(row.code), nullptr);
        EXPECT_EQ(row.ati3Token != nullptr, (row.code & modelFamilyMask) == familyOlderT28);
        EXPECT_TRUE(!row.ati3Notebook || (row.code & modelVariantMask) == variantNotebook);
        // A name that two families share stands first in the newer T28
        // family, as the command-mode look-up needs.
        const int first = firstRow(&ModelEntry::name, row.name);
        if (first != rows) {
            EXPECT_EQ(modelCatalogue[first].code & modelFamilyMask, familyNewerT28) << row.name;
        }
    }
    EXPECT_EQ(size_t(rows), modelCatalogueRows.size());
    EXPECT_EQ(modelCatalogueRows.data(), modelCatalogue);
    EXPECT_EQ(modelCatalogue[rows].flashModeId, nullptr);
    EXPECT_EQ(modelCatalogue[rows].label, nullptr);
    EXPECT_EQ(modelCatalogue[rows].code, 0);
    EXPECT_FALSE(codes.count(modelNone));
    EXPECT_FALSE(codes.count(modelUnknown));
}

TEST(Catalogue, FirstRowThatFitsWins) {
    // The older family's flash line equals the label of rows 1, 5, 7 and 9
    // but only the identification of 0x0100.
    int row = firstRow(&ModelEntry::flashModeId, "T28 External");
    ASSERT_EQ(row, rowOf(0x0100));
    EXPECT_STREQ(modelCatalogue[row].name, "HalvoFax T28");

    // Names repeat: the newer family comes first, the older one behind it.
    EXPECT_EQ(firstRow(&ModelEntry::name, "HalvoFax T28"), rowOf(0x0300));
    EXPECT_EQ(firstRow(&ModelEntry::name, "HalvoFax T28", rowOf(0x0300) + 1), rowOf(0x0100));
    EXPECT_EQ(firstRow(&ModelEntry::name, "HalvoFax T28n", rowOf(0x0302) + 1), rowOf(0x0102));
    EXPECT_EQ(firstRow(&ModelEntry::name, "HalvoFax T28c PnP", rowOf(0x0303) + 1), -1);

    for (const char* near : {"t28 external", "T28 External ", "HalvoFax r34", "HalvoFax R34 "})
        EXPECT_EQ(firstRow(&ModelEntry::flashModeId, near), -1) << near;
    EXPECT_EQ(firstRow(&ModelEntry::name, "halvofax T28"), -1);
    EXPECT_EQ(firstRow(&ModelEntry::name, "HalvoFax T28 "), -1);
}

}   // namespace
