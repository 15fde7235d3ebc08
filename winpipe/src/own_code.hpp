// The layer's own Win32 codes, which have bit 29 set, as the platform
// leaves those codes to applications. Bits 24 to 27 say what a code is:
//   0      a kernel error that no Win32 error stands for, its errno in bits
//          0 to 11 (winpipe::errnoError);
//   1 to 7 a pipe directory refused, with why, where and what was found
//          (refusal.hpp);
//   14     a record on the wire that this layer never sends (wire.hpp).
#pragma once

#include <winpipe/error.hpp>
#include <winpipe/win32.hpp>

namespace winpipe::detail {

enum class OwnKind { none, kernel, refusal, record };

constexpr DWORD recordFaultKind = 0xE;

constexpr OwnKind ownKind(DWORD code)
{
    if ((code & 0xF0000000) != errnoErrorBit)
        return OwnKind::none;
    DWORD kind = code >> 24 & 0xF;
    if (kind == 0)
        return (code & 0x00FFFFFF) != 0 && (code & 0x00FFFFFF) < 0x1000 ? OwnKind::kernel : OwnKind::none;
    if (kind <= 7)
        return OwnKind::refusal;
    return kind == recordFaultKind ? OwnKind::record : OwnKind::none;
}

}  // namespace winpipe::detail
