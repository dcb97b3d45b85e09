// The public entry points: each forwards to the general lookup that answers
// its question, adding the registry type that its name stands for, and
// returns that lookup's result unchanged. They check nothing and log
// nothing themselves. Every call goes through the exported name.
#include "internal.h"

extern "C" {

int32_t MsgRegGetMessageByMsgID(const char *id, const char *locale, const char *args, char *buffer,
                                uint32_t bufferSize) {
    return MRGetMessageByMsgID(id, locale, args, buffer, bufferSize);
}

int32_t MsgRegGetContentByMsgID(const char *id, const char *locale, const char *args,
                                MRContent *content) {
    return MRGetContentByMsgID(id, locale, args, content);
}

int32_t MsgRegGetContentWNByMsgID(const char *id, const char *locale, const char *args,
                                  MRContentWN *content) {
    return MRGetContentWNByMsgID(id, locale, args, content);
}

int32_t MsgRegGetSubCategoryStr(const char *id, const char *locale, char *buffer,
                                uint32_t bufferSize) {
    return MRGetStringMapping(id, locale, buffer, bufferSize, MRT_SUBCAT);
}

int32_t MsgRegGetCategoryStr(uint32_t id, const char *locale, char *buffer, uint32_t bufferSize) {
    return MRGetNumericMapping(0, id, locale, buffer, bufferSize, MRT_CAT);
}

int32_t MsgRegGetSeverityStr(uint32_t id, const char *locale, char *buffer, uint32_t bufferSize) {
    return MRGetNumericMapping(0, id, locale, buffer, bufferSize, MRT_SEVERITY);
}

// The context comes third here and first in the lookup.
int32_t MsgRegGetStringByContextID(uint32_t id, const char *locale, uint32_t context, char *buffer,
                                   uint32_t bufferSize) {
    return MRGetNumericMapping(context, id, locale, buffer, bufferSize, MRT_CTXCODE);
}

int32_t MsgRegGetCatValues(const char *locale, char ***values, int32_t *count) {
    return MRGetTypeValues(locale, MRT_CAT, values, count);
}

int32_t MsgRegGetSubCatValues(const char *locale, char ***values, int32_t *count) {
    return MRGetTypeValues(locale, MRT_SUBCAT, values, count);
}

int32_t MsgRegGetSeverityValues(const char *locale, char ***values, int32_t *count) {
    return MRGetTypeValues(locale, MRT_SEVERITY, values, count);
}

int NSVOInit(NSVO *record, uint32_t size) { return _NSVOInit(record, size); }

char *NSVOCat(NSVO *record, const char *text) { return _NSVOCat(record, text); }

void NSVOUninit(NSVO *record) { _NSVOUninit(record); }

}  // extern "C"
