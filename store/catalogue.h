// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <span>

using ModelCode = uint16_t;
inline constexpr ModelCode modelNone = 0;
inline constexpr ModelCode modelUnknown = 0xFFFF;

// The parts of a model code.
inline constexpr ModelCode modelVariantMask = 0x00FF;
inline constexpr ModelCode variantExternal = 0x00, variantInternal = 0x01, variantNotebook = 0x02,
                           variantInternalPnp = 0x03;
inline constexpr ModelCode modelFamilyMask = 0x0F00;
inline constexpr ModelCode familyOlderT28 = 0x0100, family14k = 0x0200, familyNewerT28 = 0x0300;
inline constexpr ModelCode regionMask = 0x3000;
inline constexpr ModelCode regionInternational = 0x1000, regionGerman = 0x2000;
inline constexpr ModelCode voiceBit = 0x8000;
// What "overwrite" lets a block differ in: the region and the voice bit.
inline constexpr uint16_t overwriteIgnoreMask = regionMask | voiceBit;

constexpr ModelCode withFamily(ModelCode code, ModelCode family) {
    return ModelCode((code & ~modelFamilyMask) | family);
}

// The family of the firmware that the program carries (the last one found).
enum CarriedFamily : int {
    carriedNone = 0,
    carried14k = 1,
    carriedOlderT28 = 2,
    carriedNewerT28 = 3,
};

// A model as it shows itself: the ATI10 name, the boot loader's line, the
// inventory label and the code; and, for the older T28 family, the token by
// which its ATI3 line names it (the notebook row: the same token with the
// notebook mark, a token of A and two digits).
struct ModelEntry {
    const char* name;
    const char* flashModeId;
    const char* label;
    ModelCode code;
    const char* ati3Token = nullptr;
    bool ati3Notebook = false;
};

// The catalogue in its stored form: the models in order, then the end row
// (texts null, code 0), where every walk over it stops.
extern const ModelEntry modelCatalogue[];
// The same models without the end row, as long as the table is.
extern const std::span<const ModelEntry> modelCatalogueRows;

// What the program knows of each family: its value of carriedFamily, the
// start of the coverage line when it is carried, and the option that
// cross-grades a modem of the other T28 family to it.
enum class CrossOption : uint8_t { none, toR34, toVfc };
struct ModelFamily {
    ModelCode family;   // the family nibble
    CarriedFamily carried;
    const char* coverage;
    CrossOption crossedBy;
};
// The row of a family nibble, or of a carriedFamily value; nullptr for none.
const ModelFamily* familyOf(ModelCode code);
const ModelFamily* carriedFamilyRow(CarriedFamily carried);
