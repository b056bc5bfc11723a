// samplegen's samples of the encrypting viruses that the special detectors
// find (see encrypted.h): one per virus and kind of program, in ENC/ under
// the output directory, their clean hosts in CLEAN/.
//
// State: none.
#pragma once

#include <filesystem>
#include <string>

// Writes the samples and appends their lines to the SAMPLES.TXT text:
// path, virus name, and "clean" when kvscan gives the host back exactly.
// Returns the number of samples written, -1 when a file cannot be written.
int WriteEncryptedSamples(const std::filesystem::path& out, std::string* manifest);
