/* The project's own reader of WFDB records, offering the part of the WFDB library's interface that
   the record inspector uses, under the library's names. Headers are read; samples never are. */
#ifndef PHYSIOTRENDS_WFDB_WFDB_H
#define PHYSIOTRENDS_WFDB_WFDB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef long long WFDB_Time; /* a count of samples, 64-bit */
typedef double WFDB_Frequency;
typedef double WFDB_Gain;
typedef int WFDB_Sample;
typedef int WFDB_Group;

/* One signal of an open record. The texts belong to the reader and stay valid until the next
   call of isigopen. */
typedef struct {
  char* fname;         /* signal file name as the header gives it ("~" in a layout segment) */
  char* desc;          /* description, exactly as in the header (or "record NAME, signal N") */
  char* units;         /* physical units ("mV" when not stated) */
  WFDB_Gain gain;      /* ADC units per physical unit (0: uncalibrated) */
  WFDB_Sample initval; /* initial value */
  WFDB_Group group;    /* signals sharing a file share a group, numbered from 0 */
  int fmt;             /* storage format */
  int spf;             /* samples per frame */
  int bsize;           /* block size */
  int adcres;          /* ADC resolution in bits */
  int adczero;         /* ADC zero */
  int baseline;        /* ADC value of 0 physical units */
  WFDB_Time nsamp;     /* samples per signal, 0 when not stated */
  int cksum;           /* 16-bit checksum */
} WFDB_Siginfo;

/* With nsig 0: reads the record's header and returns its number of signals, opening nothing.
   Otherwise opens the first nsig signals' files, fills siarray with those that opened, in signal
   order, and returns how many. Returns -1 when the header cannot be found and -2 when it is in
   error, after one line on standard error. */
int isigopen(char* record, WFDB_Siginfo* siarray, int nsig);

/* The sampling frequency of record, or of the record opened last when record is NULL. Negative
   when the record cannot be read. */
WFDB_Frequency sampfreq(char* record);

/* The start of the record opened last as text: "    0:00" when it states no start, otherwise
   "[HH:MM:SS]" or "[HH:MM:SS DD/MM/YYYY]". Only the record's start is rendered, whatever t is.
   The text stays valid until the next call. */
char* timstr(WFDB_Time t);

#ifdef __cplusplus
}
#endif

#endif
