// ExpectArchiveHolds: reads a ZIP archive back with Info-ZIP unzip, Python's
// zipfile and bsdtar, and checks each entry against its source file.
#pragma once

#include <string>
#include <vector>

namespace larkpost::testing {

/// Checks that the archive at `archive` holds exactly the files `names` of
/// the folder `source`, in order: `unzip -t` finds no error; Python's
/// zipfile finds no bad entry (testzip), reads each entry's bytes equal to
/// its file's, its name with the UTF-8 flag, "made by" UNIX, the file's
/// permission bits as a regular file and its MS-DOS time (local, seconds
/// halved); `bsdtar -tvf` lists each name with its mode and size; and
/// what unzip and bsdtar extract matches each file in bytes, modification
/// time (to the second) and permission bits. Reports failures through
/// GoogleTest.
void ExpectArchiveHolds(const std::string& archive, const std::string& source,
                        const std::vector<std::string>& names);

}  // namespace larkpost::testing
