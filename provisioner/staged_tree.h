// The package copy lands in a staging folder inside the board application directory and
// is moved into place from there, so that a power cut or a failed copy never leaves an
// application file cut or empty: each file is whole on disk (fsynced) before it is renamed
// over the old one, and each folder is fsynced after its renames. A cut in the middle of
// the moves leaves some files new and the rest old, each of them whole.
//
// The staging folder's name begins with a dot, which the server-side '*' of the copy never
// matches, so no copied entry can take its name.
#pragma once

#include <cstddef>

namespace prov {

inline constexpr const char kStagingDirName[] = ".incoming";
inline constexpr std::size_t kStagingPathSize = 512;

// "<target_dir>/.incoming" into out (kStagingPathSize bytes). 0, or -1 (out empty) when
// target_dir is null or the path would not fit.
int staging_dir_path(const char* target_dir, char* out) noexcept;

// Makes staging a new, empty folder of mode 0700, first removing what an interrupted copy
// left there. 0, or -1 after one line on stderr (as when the application directory is not
// there).
int prepare_staging_dir(const char* staging) noexcept;

// Moves every entry of staging into target_dir, recursively: a file replaces the file of
// the same name, a folder is merged into the folder of the same name (made, with the
// staged folder's mode, when it is missing); what only target_dir holds stays. Anything
// but files and folders is refused. 0, or -1 after one line on stderr naming the entry; the
// moves done before it stay (each file old or new, never cut).
int install_staged_tree(const char* staging, const char* target_dir) noexcept;

// Removes staging and whatever it still holds. Silent: a leftover is removed again by the
// next prepare_staging_dir.
void remove_staging_dir(const char* staging) noexcept;

}  // namespace prov
