#pragma once
#include <cstdint>

using ModelCode = uint16_t;
inline constexpr ModelCode modelNone = 0;
inline constexpr ModelCode modelUnknown = 0xFFFF;

struct ModelEntry {
    const char* name;
    const char* flashModeId;
    const char* label;
    ModelCode code;
};

// 19 rows and the end row (texts null, code 0).
inline constexpr int modelCatalogueRows = 19;
extern const ModelEntry modelCatalogue[];
