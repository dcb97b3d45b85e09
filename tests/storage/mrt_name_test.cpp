// The names of the registry types in log lines. Types without a name and
// values beyond the table get fixed texts; the name table is never read
// beyond its nine entries (the sanitizer build checks the reads).
#include <cstdint>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

TEST(MrtName, NamesEveryTypeAndNothingBeyond) {
    struct Row {
        uint32_t mrtype;
        const char *name;
    } const rows[] = {
        {0, "UNDEFINED"},  {1, "MSGREG"},       {2, "CAT"},          {3, "SUBCAT"},
        {4, "REVNUMSTR"},  {5, "SEVERITY"},     {6, "CTXCODE"},      {7, "LEDICON"},
        {8, "CHASSISLED"}, {9, "UNNAMED"},      {10, "UNNAMED"},     {11, "OUT-OF-RANGE"},
        {256, "OUT-OF-RANGE"}, {0xFFFFFFFFu, "OUT-OF-RANGE"},
    };
    for (const Row &row : rows) EXPECT_STREQ(mrtName(row.mrtype), row.name) << row.mrtype;
}

}  // namespace
