// Pipe names: the rules the platform's calls apply to them, and the name of
// a pipe's files.
#pragma once

#include <cstddef>
#include <string>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

// What a name is given to: CreateNamedPipeA or CreateFileA, which take
// different lengths and fail differently on a name that is no pipe name.
enum class NameUse { create, open };

// True for the pipes' root, \\.\pipe\ alone, in any letter case.
bool isPipeRoot(const char* name);

// The name of a pipe's files, at most `room` bytes: its name after
// \\.\pipe\, lower-cased over ASCII, with every byte but letters, digits,
// '-' and '_' written as %XX; a longer one is kept under '#' and the SHA-1
// of that text, which no other name spells. ERROR_SUCCESS, or the Win32
// error of a name that is no pipe name.
DWORD pipeFileName(const char* name, NameUse use, std::size_t room, std::string& fileName);

}  // namespace winpipe::detail
