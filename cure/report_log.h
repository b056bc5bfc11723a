// Report log: the plain text file (gConfig.reportFileName, by default
// C:\QUELTAN\QUELTAN.LOG) to which the service appends a record for every
// detection, modification, cleaning result, skipped file and its own stop.
//
// Each WriteReport opens the file, appends one formatted line and closes it
// again, so the file is never held open between events. When the file has
// grown past gConfig.sizeLimitInKB × 1024 bytes it is renamed to its ".OLD"
// name before the line is written. Every LF of a text is stored as CR LF, so
// a "\r\n" of a record format becomes CR CR LF in the file.
//
// State: the line buffer, the old-log name, the staging buffer of the
// translated bytes and the last problem (module state of report_log.cpp);
// no handle is kept between writes. Service thread only; no lock is taken.
#pragma once

#include <cstddef>

constexpr size_t kTimeStampSize = 22;    // 21 characters and the terminator
constexpr size_t kReportLineSize = 256;  // line buffer: 255 characters + NUL

// Fills out (at least kTimeStampSize bytes) with the current UTC time as
// "DD/MM/YYYY  hh:mm:ss " (21 characters).
void FormatTimeStamp(char* out);

// Formats a line with the printf rules and appends it to the report log.
// Does nothing when gConfig.generateReport is off; a line that cannot be
// written is dropped without a report. A line longer than the line buffer is
// written whole.
void WriteReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Detection record: time, file, virus, status lines, then the user line when
// userName is given and not empty. A null virusName is a modification found
// by the integrity check: virus "Unknown", status "Modification".
void ReportDetection(const char* path, const char* virusName, const char* userName);

// Time line, then text under the "User" label.
void ReportNotice(const char* text);

// After a configuration read: the notice that the file was not read
// because another user could have written it, when that was so.
void ReportUntrustedConfig();

// Unload record (time line, unload line), then the alert
// "Korvane is unloaded". Called once when the service stops.
void ReportUnload();

// Why the last line could not be written (the file cannot be opened or
// created, or is not one to write into), or null when it was written.
const char* ReportLogProblem();
// Lines that could not be written since the program started.
int ReportLogDroppedLines();
