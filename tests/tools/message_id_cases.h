/* The MessageId rule's cases, for msgreg's rule (redfish_test.cpp) and for
 * the installed header as a C program uses it (message_id_test.c). */
#ifndef KX_MESSAGE_ID_CASES_H
#define KX_MESSAGE_ID_CASES_H

static const struct {
    const char *messageId;
    const char *identifier;
} kMessageIdCases[] = {
    {"Base.1.22.1.AccessDenied", "Base.AccessDenied"},
    {"Base.1.22.AccessDenied", "Base.AccessDenied"},
    {"TaskEvent.1.0.TaskStarted", "TaskEvent.TaskStarted"},
    {"Base.AccessDenied", "Base.AccessDenied"},  /* one dot: as it is */
    {"AccessDenied", "AccessDenied"},
    {"", ""},
    {"..", "."},
    {"Base..AccessDenied", "Base.AccessDenied"},
    {"Base.1.22.1.", "Base."},                 /* no key: the rule still applies */
    {".1.AccessDenied", ".AccessDenied"},
};

#endif
