// An OVERLAPPED with an event of its own, for the table programs' calls on
// overlapped handles. The layer takes no OVERLAPPED yet (README,
// Platforms), so only the tables that run on the platform alone use it.
#pragma once

#include <stdexcept>
#include <string>

#include "table_support.hpp"

namespace table {

// An OVERLAPPED with a manual-reset event, unset.
class Overlapped {
public:
    Overlapped() : overlapped_()
    {
        overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!overlapped_.hEvent)
            throw std::runtime_error("creating an event failed (error " + std::to_string(GetLastError()) + ")");
    }
    ~Overlapped() { CloseHandle(overlapped_.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    OVERLAPPED* get() { return &overlapped_; }
    // Whether the event is set.
    bool signalled() const { return WaitForSingleObject(overlapped_.hEvent, 0) == WAIT_OBJECT_0; }
    // Whether the event is set within `milliseconds`.
    bool signalledWithin(DWORD milliseconds) const
    {
        return WaitForSingleObject(overlapped_.hEvent, milliseconds) == WAIT_OBJECT_0;
    }
    // "set" or "unset".
    std::string event() const { return signalled() ? "set" : "unset"; }
    // GetOverlappedResult with `wait` as ERROR/BYTES.
    std::string result(HANDLE handle, bool wait)
    {
        DWORD bytes = untouched;
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = GetOverlappedResult(handle, &overlapped_, &bytes, wait ? TRUE : FALSE);
        return countResult(ok, bytes);
    }

private:
    OVERLAPPED overlapped_;
};

}  // namespace table
