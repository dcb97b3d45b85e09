// Redfish message registries to registry sources, and back.
//
// A Redfish client receives an event's MessageId, "<RegistryPrefix>.<major>.
// <minor>[.<errata>].<MessageKey>", and looks the message up here by
// "<RegistryPrefix>.<MessageKey>": the version part between the first and the
// last dot is dropped, because a registry serves one version of each prefix
// and newer minor versions only add messages.
//
// Import gives one source per locale (the registry's Language); every
// message becomes a record of that source:
//   Message         -> message, "%n" written as the source's placeholder
//   Description     -> detail
//   Resolution      -> action
//   MessageSeverity -> severity (else Severity), one of OK, Warning, Critical
//   RegistryPrefix  -> category
// and everything else the registry says (NumberOfArgs, ParamTypes, long
// descriptions, argument descriptions, Oem, ClearingLogic, versions, and the
// registry-level fields) is kept verbatim in "x-redfish" objects, which the
// compiler does not put into the files. The members that became the record's
// own (and "Messages" among the registry's fields) stand there as null, and
// the source keeps the messages in the registry's order, so that export
// builds the MessageRegistry document again in the published order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source.h"

namespace kxsrc::redfish {

// The placeholder delimiters import chooses from, in order of preference: the
// first that occurs in no text of a locale's messages is taken.
inline constexpr std::string_view kDelimiterCandidates = "~^|#`@$&*+=_!;";

// Severity names of an imported registry and the numbers their SEVERITY
// records carry.
struct SeverityName {
    const char *name;
    uint32_t number;
};
inline constexpr SeverityName kSeverities[] = {{"Critical", 1}, {"Warning", 2}, {"OK", 3}};

// A registry's category number (its CAT record and the REVNUMSTR mapping of
// its prefix, which gives a message's number4) follows from its prefix
// alone, so that it is the same in every source tree, whatever is imported
// with it and in whatever order. The prefixes of the registries DMTF
// publishes are numbered from 1 by this table, which is frozen: a prefix
// published later is numbered like any other, from its CRC-32, into
// kFirstDerivedCategory .. 65535 (the key of a CAT record holds 16 bits of
// the number). Two registries of one import whose prefixes give the same
// number are refused, naming both.
inline constexpr const char *kPublishedPrefixes[] = {
    "Base",           "ResourceEvent", "TaskEvent",     "CXL",          "Composition",
    "Environmental",  "EthernetFabric", "Fabric",       "HeartbeatEvent", "JobEvent",
    "License",        "LogService",    "NetworkDevice", "Platform",     "Power",
    "SensorEvent",    "StorageDevice", "Telemetry",     "Update",
};
inline constexpr uint32_t kFirstDerivedCategory = 1024;
inline constexpr uint32_t kLastCategory = 65535;
uint32_t categoryNumberOf(std::string_view prefix);

// "Base.1.22.1.AccessDenied" or "Base.1.22.AccessDenied" -> "Base.AccessDenied";
// a text with fewer than three parts is returned as it is.
std::string identifierOf(std::string_view messageId);

struct InputFile {
    std::string path;  // names the file in errors
    std::string text;
    // Read from `path` in blocks as the parser goes, instead of `text`.
    bool fromFile = false;
};

// One source per locale met, in the library's locale order. Throws
// SourceError naming the file and the place of what it refuses; what it
// takes with a doubt (a message that uses fewer arguments than its
// NumberOfArgs) is a line in `warnings`. A message key holding a dot is
// refused: the identifier rule above would not find it.
std::vector<LocaleSource> importRegistries(const std::vector<InputFile> &files,
                                           std::vector<std::string> *warnings = nullptr);

struct ExportResult {
    std::string document;  // the MessageRegistry document, ending with a newline
    std::vector<std::string> warnings;
};

// The MessageRegistry document of one registry of `locale` from `sources`.
// A source of another locale may lean on the "en" source among `sources` for
// what it does not carry itself; one without any "x-redfish" (a dump of
// compiled files) is described from its category records. `prefix` chooses
// the registry when the source holds more than one. The messages of the en
// source that a translation lacks are handled as `lacking` says; a warning
// names them. Throws SourceError.
enum class Lacking {
    english,    // written with the English text, as the compiler fills them
    leftOut,    // left out, as a registry compiled with --no-fill does
    notServed,  // left out: the translation is compiled files that lack them
};
ExportResult exportRegistry(const std::vector<LocaleSource> &sources, const std::string &locale,
                            const std::optional<std::string> &prefix, Lacking lacking = Lacking::english);

}  // namespace kxsrc::redfish
