// Centered moving average: the baseline of a signal, averaged over a window of
// 2 * (filterlength / 2) + 1 samples that is cut at the signal's edges.
#pragma once

// Writes the mean of input over the window around each index into output (length samples, a
// separate buffer). Running updates in single precision, in a fixed order of operations, so the
// result is reproducible to the bit. filterlength must not be negative.
//
// When filterlength >= length it prints "signal length is too small for filter length!" on
// standard output and ends the process with status 255, leaving output untouched.
void movingaveragefilter(const float* input, float* output, int filterlength, int length);
