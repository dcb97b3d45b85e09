// The constant tables that tie registry types to databases and databases to
// their files, and the names of the registry types for log lines: the
// library's exported view of the tables of support/registry_layout.h.
#include "internal.h"
#include "support/registry_layout.h"

namespace {

namespace layout = kx::registry;

static_assert(layout::kDbMessages == MRDB_MESSAGES && layout::kDbStringMap == MRDB_STRINGMAP &&
              layout::kDbNumericMap == MRDB_NUMERICMAP);

// dbtype of each mrtype (0 messages, 1 string map, 2 numeric map).
constexpr const uint8_t (&kMrtypeToDbtype)[layout::kMrtypeCount] = layout::kMrtypeToDbtype;

// The public header's numbers of the types are those of the mrtype table.
static_assert(MRT_CAT == layout::kMrtypeCat && MRT_SEVERITY == layout::kMrtypeSeverity &&
              MRT_CTXCODE == layout::kMrtypeCtxcode);
static_assert(MRT_CHASSISLED + 1 < layout::kMrtypeCount && layout::kMrtypeNames[MRT_CHASSISLED] != nullptr &&
              layout::kMrtypeNames[MRT_CHASSISLED + 1] == nullptr);
constexpr uint32_t kMrtypeCount = sizeof kMrtypeToDbtype;

// File name pattern and binary signature of each dbtype.
constexpr MrFileStaticProp kFileProps[layout::kDbtypeCount] = {
    {layout::kFilePatterns[0], layout::kSignatures[0]},
    {layout::kFilePatterns[1], layout::kSignatures[1]},
    {layout::kFilePatterns[2], layout::kSignatures[2]},
};

}  // namespace

const char *mrtName(uint32_t mrtype) {
    if (const char *name = layout::mrtypeName(mrtype)) return name;
    if (mrtype < kMrtypeCount) return "UNNAMED";
    return "OUT-OF-RANGE";
}

extern "C" const uint8_t *mrtToIndexOffset(void) { return kMrtypeToDbtype; }

extern "C" uint32_t mrtToIndexOffsetCount(void) { return kMrtypeCount; }

extern "C" const MrFileStaticProp *getMrFileStaticProp(void) { return kFileProps; }

extern "C" uint32_t getMrFileStaticPropCount(void) {
    return sizeof kFileProps / sizeof kFileProps[0];
}
