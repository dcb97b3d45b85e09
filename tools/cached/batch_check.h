// What `msgregcached reload` accepts: every file of a batch is checked whole
// before anything is staged or withdrawn, with the check `msgreg validate`
// makes (header and signature, index order, every record inside the file
// and well formed, its items and texts, the record types, the total size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxcached {

struct BatchFile {
    std::string name;                   // the registry file name it is to have
    const std::vector<uint8_t> *bytes;  // its bytes, as they will be staged
};

// False, with one line naming the file and its fault, when a file is not a
// sound registry file of the type its name gives. A registry file does not
// say which locale it holds: a messages file of another locale than en whose
// identifiers are not those of the en messages file (the batch's, or else
// the one DIRECTORY serves) is accepted with a warning that says so.
bool acceptBatch(const std::vector<BatchFile> &files, const std::string &directory);

// The same for the sources collected by the updater (anything with `name`
// and `bytes`).
template <class Sources>
bool acceptSources(const Sources &sources, const std::string &directory) {
    std::vector<BatchFile> files;
    for (const auto &s : sources) files.push_back({s.name, &s.bytes});
    return acceptBatch(files, directory);
}

}  // namespace kxcached
