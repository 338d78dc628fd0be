// Every number that bounds something the tool does, with its reason: time,
// memory, output, and the buffers it formats into.
#pragma once

#include <chrono>
#include <cstddef>

namespace cuc {

// A child's output is decoded in chunks of this many bytes, each filled
// before it is decoded (the last as far as the output goes), so the log's
// share of a lookup is bounded by chunks (kMaxUndecodableLines), however
// the output is split into reads.
inline constexpr std::size_t kReadChunkSize = 1024;

// All one lookup may take, everything it causes included (its start, reads,
// the log lines and error output it brings, its stop and reap), so a hung
// stat or id cannot hang the deployment that runs this check. (The tool's
// own getpwuid_r runs in the process and has no such bound.)
inline constexpr std::chrono::milliseconds kLookupTimeout{30000};
// A lookup that writes more than this is stopped: its answer is one line, and
// endless output must not cost the tool its memory or flood the log.
inline constexpr std::size_t kMaxLookupOutput = 64 * 1024;
// The longest one log entry waits for standard error to take it. A caller
// that stops reading costs one such wait, not one per entry.
inline constexpr std::chrono::milliseconds kLogWriteTimeout{1000};
// Once a reader counts as stalled, each later entry still gets this long,
// so that a reader that drains again is seen to (and waited for again).
inline constexpr std::chrono::milliseconds kStalledLogTry{10};
// The longest the C library may take to read the zone file TZ names, at
// the start (PrepareProcessState): a file whose server stopped answering
// would otherwise hold the tool before its first entry.
inline constexpr std::chrono::milliseconds kZoneReadTimeout{1000};
// After a lookup's process group is killed, how long to wait to reap it:
// kept back from the end of its budget, so a lookup stopped at its bound
// still ends within it.
inline constexpr std::chrono::milliseconds kReapGrace{1000};
// Of what a lookup writes to its standard error, this much is passed on to
// the tool's; the rest is drained and dropped, so the log stays bounded.
inline constexpr std::size_t kMaxPassedThroughErrorOutput = 64 * 1024;
// Without an exit notifier, the pauses between looks for a lookup's exit
// (ChildProcess::AwaitExit):
// short at first (id exits within a millisecond of its output), growing to
// a cap that keeps a slow lookup from costing processor time.
inline constexpr std::chrono::microseconds kFirstExitPause{50};
inline constexpr std::chrono::microseconds kLongestExitPause{50000};
// A reading of the monotonic clock that fails, compared with a deadline,
// counts as this far past the latest good one: past every deadline the
// tool sets, so no wait goes on for want of a clock (MonotonicClock).
inline constexpr std::chrono::hours kClockFailureLead{24};
// A caller's timer that the tool gave back and that reads as none at its
// next take-over is taken as due (and raised) when the clock is at most
// this far past when it was set to go off: the system reads what is left in
// whole microseconds, so one less than a microsecond away reads as none.
inline constexpr std::chrono::milliseconds kCallersTimerDueWindow{10};
// The longest single poll(2); longer waits loop, so the count fits its int.
inline constexpr std::chrono::milliseconds kLongestPoll{60000};
// A write still waiting at its deadline is interrupted again this often
// until it returns (one signal may land just before the write begins).
inline constexpr std::chrono::milliseconds kWriteAlarmRepeat{10};
// The worst case of a whole run, the figure every document gives: the zone
// read at its bound, the two lookups at theirs, everything they cause
// included, and the entries
// written outside them, each waiting at most kLogWriteTimeout for standard
// error and, through syslog(3) (a Mac), as long again for its system log
// copy. Those entries: the set-up one (when the process could not be put in
// a known state), the start, the search, a failure entry for each lookup,
// the findings and the answer. An entry that cannot be made leaves one fixed
// entry in its place, never more.
inline constexpr int kLookups = 2;
inline constexpr int kEntriesOutsideLookups = 7;
inline constexpr std::chrono::seconds kWorstCaseOwnSyslogClient =
    std::chrono::ceil<std::chrono::seconds>(kZoneReadTimeout + kLookups * kLookupTimeout +
                                            kEntriesOutsideLookups * kLogWriteTimeout);
inline constexpr std::chrono::seconds kWorstCaseThroughSyslog =
    kWorstCaseOwnSyslogClient + std::chrono::ceil<std::chrono::seconds>(kEntriesOutsideLookups * kLogWriteTimeout);
// What the output cap comes to in chunks, and the most "strsample is nil"
// lines a lookup can cost: one for a chunk's own malformed bytes, one for a
// character cut off by the chunk before.
inline constexpr std::size_t kMaxDecodedChunks = kMaxLookupOutput / kReadChunkSize;
inline constexpr std::size_t kMaxUndecodableLines = 2 * kMaxDecodedChunks;
// Where descriptors must be swept one by one, the sweep stops here whatever
// the limits on them (an infinite one included).
inline constexpr unsigned long kDescriptorSweepLimit = 1ul << 20;

// The password-database entry of the tool's user: the buffer starts at the
// system's suggestion (or this, without one) and doubles up to the limit,
// which no real entry comes near.
inline constexpr std::size_t kFirstPasswdBuffer = 1024;
inline constexpr std::size_t kMaxPasswdBuffer = 1 << 20;
// An entry's prefix ("YYYY-MM-DD HH:MM:SS.mmm console-user-check[PID:TID] ")
// fits in this, its stamp alone in the second.
inline constexpr std::size_t kEntryPrefixCapacity = 128;
inline constexpr std::size_t kStampCapacity = 32;
// A system-log datagram's head ("<13>Mmm dd hh:mm:ss console-user-check[PID]: ")
// fits in this, its stamp alone in the second.
inline constexpr std::size_t kSyslogHeadCapacity = 96;
inline constexpr std::size_t kSyslogStampCapacity = 32;
// The fixed entries written when nothing may be allocated take at most this
// much text beside their prefix.
inline constexpr std::size_t kFixedEntryTextCapacity = 256;
// The note of a gap in the log (kMsgEntriesNotWritten with its count) fits
// in this beside its prefix.
inline constexpr std::size_t kGapNoteTextCapacity = 128;
inline constexpr std::size_t kGapNoteCapacity = 1 + kEntryPrefixCapacity + kGapNoteTextCapacity;

}  // namespace cuc
