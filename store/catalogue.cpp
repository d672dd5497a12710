#include "store/catalogue.h"

// Order matters: every look-up takes the first row that fits, and the
// command-mode name look-up relies on rows 1 to 8 standing before 9 to 11.
const ModelEntry modelCatalogue[] = {
    {"HalvoFax T28", "HalvoFax R34", "T28 External", 0x0300},
    {"HalvoFax T28c", "HalvoFax R34c", "T28 Internal", 0x0301},
    {"HalvoFax T28c PnP", "HalvoFax R34c PnP", "T28 Internal PnP", 0x0303},
    {"HalvoFax T28n", "HalvoFax R34n", "T28 Notebook", 0x0302},
    {"HalvoFax T28 International", "HalvoFax R34 International", "T28 External", 0x1300},
    {"HalvoFax T28c International", "HalvoFax R34c International", "T28 Internal", 0x1301},
    {"HalvoFax T28 German", "HalvoFax R34 German", "T28 External", 0x2300},
    {"HalvoFax T28c German", "HalvoFax R34c German", "T28 Internal", 0x2301},
    {"HalvoFax T28", "T28 External", "T28 External", 0x0100},
    {"HalvoFax T28c", "T28 PC Internal", "T28 Internal", 0x0101},
    {"HalvoFax T28n", "T28 Notebook", "T28 Notebook", 0x0102},
    {"HalvoFax V.32bis", "HalvoFax V.32bis", "V.32bis External", 0x0200},
    {"HalvoFax T14c", "HalvoFax T14c", "T14 Internal", 0x0201},
    {"HalvoFax V.32bis Voice", "HalvoFax V.32bis Voice", "V.32bis External", 0x8200},
    {"HalvoFax T14c Voice", "HalvoFax T14c Voice", "T14 Internal", 0x8201},
    {"HalvoFax V.32bis International", "HalvoFax V.32bis International", "V.32bis External", 0x1200},
    {"HalvoFax T14c International", "HalvoFax T14c International", "T14 Internal", 0x1201},
    {"HalvoFax V.32bis German", "HalvoFax V.32bis German", "V.32bis External", 0x2200},
    {"HalvoFax T14c German", "HalvoFax T14c German", "T14 Internal", 0x2201},
    {nullptr, nullptr, nullptr, 0},
};
