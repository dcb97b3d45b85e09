// The public header compiles as C++ and its declarations have C linkage.
#include "kxmsgreg.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<MRContent>);
static_assert(std::is_standard_layout_v<MRContentWN>);
static_assert(std::is_same_v<decltype(&MRGetMessageByMsgID),
                             int32_t (*)(const char *, const char *, const char *, char *, uint32_t)>);

int main() { return mrlogsetlevel(mrloglevel()), 0; }
