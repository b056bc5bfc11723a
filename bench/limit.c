/* kvbench-limit: the least that any scanner of this tree must do.
 *
 *   kvbench-limit scan ROOT         first 4,096 and last 128 bytes
 *   kvbench-limit fingerprint ROOT  first 127 and last 128 bytes
 *   kvbench-limit first ROOT OUT    a first scan of a fixed drive: the
 *                                   samples read, the records written
 *
 * Walks ROOT (directories are never entered through links) and, for every
 * file whose upper-cased name contains .EXE, .COM, .OVL, .OVR, .DOC or .DOT,
 * opens it, reads its first bytes and, when the file is longer than that
 * read, its last 128 bytes, and closes it. Prints the number of files and
 * their total size. Nothing else is done, so no scanner that reads the same
 * bytes can be faster on the same tree.
 *
 * "first" is what the first scan of a fixed drive must do besides: it reads
 * the three samples of 5,000 bytes of every candidate (the head, which holds
 * the first 4,096 bytes a scan reads and the 127 bytes saved, the tail,
 * which holds the last 128, and the middle), computes the file's checksums,
 * and appends its 303-byte file record and its 255-byte save block, and a
 * 286-byte record per directory, to KVNET.ORT, KVNET.ANT and KVNET.IMP in
 * OUT (which must not be inside ROOT): the records of the integrity
 * database, their fields filled the same way, in the order the walk meets
 * the files. A directory's records are written together when the walk
 * leaves it, the fewest writes there can be.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static size_t gHead;              /* bytes read at the start */
static unsigned long gFiles;
static unsigned long long gBytes;
static unsigned gSum;             /* keeps the reads' results in use */
static int gFirst;                /* "first": samples read, records written */
static int gOrt = -1, gAnt = -1, gImp = -1;   /* the three files in OUT */
static long gOrtSize, gAntSize, gImpSize;     /* their lengths */

static int IsCandidate(const char *name) {
  static const char *const kWords[] = {".EXE", ".COM", ".OVL", ".OVR", ".DOC", ".DOT"};
  char up[300];
  size_t n = strlen(name);
  if (n > 299) n = 299;
  for (size_t i = 0; i < n; i++) up[i] = (name[i] >= 'a' && name[i] <= 'z') ? name[i] - 32 : name[i];
  up[n] = 0;
  for (int i = 0; i < 6; i++)
    if (strstr(up, kWords[i])) return 1;
  return 0;
}

static void ReadFile(int dirfd, const char *name) {
  unsigned char buf[4096];
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = read(fd, buf, gHead);
  off_t size = got > 0 ? got : 0;
  if (got == (ssize_t)gHead) {
    struct stat st;
    if (fstat(fd, &st) == 0) size = st.st_size;
    if (size > (off_t)gHead) {
      off_t from = size - 128 > (off_t)gHead ? size - 128 : (off_t)gHead;
      ssize_t t = pread(fd, buf + 128, (size_t)(size - from), from);
      if (t > 0) gSum += buf[128];
    }
  }
  if (got > 0) gSum += buf[0];
  close(fd);
  gFiles++;
  gBytes += (unsigned long long)size;
}

/* ------------------------------------------------------------------------
 * The first scan of a fixed drive */

enum { kSample = 5000, kFirstBytes = 127, kLastBytes = 128, kFileRecord = 303, kSaveBlock = 255,
       kDirRecord = 286 };

static void Put16(unsigned char *p, unsigned v) { p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); }
static void Put32(unsigned char *p, unsigned long v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

/* The integrity database's checksum pairs: each byte taken as signed, XOR
 * (i mod 256) into A and XOR (255 - i mod 256) into B. */
static void Sums(const unsigned char *b, size_t n, unsigned *a, unsigned *c) {
  unsigned sa = 0, sb = 0;
  for (size_t i = 0; i < n; i++) {
    int v = (signed char)b[i];
    sa += (unsigned)(v ^ (int)(i & 0xFF));
    sb += (unsigned)(v ^ (int)(255 - (i & 0xFF)));
  }
  *a = sa;
  *c = sb;
}

static void Append(int fd, const void *buf, size_t n, long *size) {
  if (n == 0) return;
  if (pwrite(fd, buf, n, *size) != (ssize_t)n) {
    perror("kvbench-limit: write");
    exit(2);
  }
  *size += (long)n;
}

/* One directory's file records and save blocks, written when it is left. */
struct Batch {
  unsigned char *ort, *ant;
  size_t n, cap;
};

static void FirstScanFile(int dirfd, const char *name, struct Batch *b) {
  static unsigned char samples[3 * kSample];
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  long length = (long)st.st_size;
  long s1 = pread(fd, samples, kSample, 0), s2 = 0, s3 = 0;
  if (s1 < 0) s1 = 0;
  if (s1 == kSample && length > kSample) {
    long want = length - kSample < kSample ? length - kSample : kSample;
    s3 = pread(fd, samples + s1, (size_t)want, length - want);
    if (s3 < 0) s3 = 0;
    if (s3 == kSample) {
      long start = (length + s1 - s3) / 2 - kSample / 2, n = kSample;
      if (start < s1) {
        start = s1;
        n = length - s3 - s1;
      }
      s2 = n > 0 ? pread(fd, samples + s1 + s3, (size_t)n, start) : 0;
      if (s2 < 0) s2 = 0;
    }
  }
  close(fd);
  gFiles++;
  gBytes += (unsigned long long)length;
  /* The save block: the first 127 bytes, then the last 128, from the samples. */
  unsigned char save[kSaveBlock];
  memset(save, 0, sizeof save);
  long h = s1 < kFirstBytes ? s1 : kFirstBytes, t = 0;
  memcpy(save, samples, (size_t)h);
  if (h == kFirstBytes) {
    t = length - kFirstBytes < kLastBytes ? length - kFirstBytes : kLastBytes;
    for (long i = 0; i < t; i++) {
      long at = length - t + i;   /* in the head sample, or in the tail sample */
      save[h + i] = at < s1 ? samples[at] : samples[s1 + (at - (length - s3))];
    }
  }
  if (b->n == b->cap) {
    b->cap = b->cap ? 2 * b->cap : 64;
    b->ort = realloc(b->ort, b->cap * kFileRecord);
    b->ant = realloc(b->ant, b->cap * kSaveBlock);
    if (!b->ort || !b->ant) exit(2);
  }
  unsigned char *r = b->ort + b->n * kFileRecord;
  long own = gOrtSize + (long)(b->n * kFileRecord), block = gAntSize + (long)(b->n * kSaveBlock);
  unsigned ha, hb, sa, sb;
  Sums(save, (size_t)(h + t), &ha, &hb);
  Sums(samples, (size_t)(s1 + s2 + s3), &sa, &sb);
  Put32(r, (unsigned long)own);
  Put32(r + 4, 0xFFFFFFFFul);
  memset(r + 8, ' ', 256);
  size_t nl = strlen(name) < 255 ? strlen(name) : 255;
  memcpy(r + 8, name, nl);
  r[8 + nl] = 0;
  Put32(r + 264, b->n ? (unsigned long)(own - kFileRecord) : 0xFFFFFFFFul);
  Put32(r + 268, 0xFFFFFFFFul);   /* the next record, set when it comes */
  if (b->n) Put32(r - kFileRecord + 268, (unsigned long)own);
  Put16(r + 272, ha);
  Put16(r + 274, hb);
  Put32(r + 276, sa);
  Put32(r + 280, sb);
  Put16(r + 284, (unsigned)h);
  Put16(r + 286, (unsigned)t);
  Put16(r + 288, (unsigned)s1);
  Put16(r + 290, (unsigned)s2);
  Put16(r + 292, (unsigned)s3);
  Put32(r + 294, (unsigned long)length);
  Put32(r + 298, (unsigned long)block);
  r[302] = 8;
  memcpy(b->ant + b->n * kSaveBlock, save, kSaveBlock);
  b->n++;
  gSum += ha;
}

/* The directory's record: its name, parent, first file; the other links
 * are as a first scan leaves them. */
static void DirectoryRecord(const char *name, long parent, long firstFile) {
  unsigned char r[kDirRecord];
  memset(r, 0, sizeof r);
  Put32(r, (unsigned long)gImpSize);
  Put32(r + 4, 0xFFFFFFFFul);
  size_t nl = strlen(name) < 255 ? strlen(name) : 255;
  memcpy(r + 8, name, nl);
  Put32(r + 264, (unsigned long)parent);
  Put32(r + 268, 0xFFFFFFFFul);
  Put32(r + 272, 0xFFFFFFFFul);
  Put32(r + 276, 0xFFFFFFFFul);
  r[281] = 8;
  Put32(r + 282, (unsigned long)firstFile);
  Append(gImp, r, sizeof r, &gImpSize);
}

static void Walk(int dirfd, const char *dirName, long parent) {
  DIR *d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return;
  }
  struct Batch batch = {NULL, NULL, 0, 0};
  long self = gImpSize;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG && IsCandidate(e->d_name)) {
      if (gFirst)
        FirstScanFile(dirfd, e->d_name, &batch);
      else
        ReadFile(dirfd, e->d_name);
    }
  }
  if (gFirst) {
    DirectoryRecord(dirName, parent, batch.n ? gOrtSize : -1);
    Append(gOrt, batch.ort, batch.n * kFileRecord, &gOrtSize);
    Append(gAnt, batch.ant, batch.n * kSaveBlock, &gAntSize);
    free(batch.ort);
    free(batch.ant);
  }
  /* The subdirectories, after the directory's files, as the scanners go. */
  rewinddir(d);
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) continue;
    int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) Walk(sub, e->d_name, self);
  }
  closedir(d);
}

static int CreateOut(const char *dir, const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(path);
    exit(2);
  }
  return fd;
}

int main(int argc, char **argv) {
  gFirst = argc == 4 && strcmp(argv[1], "first") == 0;
  if (!gFirst && (argc != 3 || (strcmp(argv[1], "scan") != 0 && strcmp(argv[1], "fingerprint") != 0))) {
    fprintf(stderr, "Usage: kvbench-limit scan|fingerprint ROOT\n       kvbench-limit first ROOT OUT\n");
    return 2;
  }
  gHead = strcmp(argv[1], "scan") == 0 ? 4096 : 127;
  int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror(argv[2]);
    return 2;
  }
  if (gFirst) {
    /* The header record of KVNET.ORT and the root's record come first. */
    gOrt = CreateOut(argv[3], "KVNET.ORT");
    gAnt = CreateOut(argv[3], "KVNET.ANT");
    gImp = CreateOut(argv[3], "KVNET.IMP");
    unsigned char header[kFileRecord];
    memset(header, 0, sizeof header);
    memset(header + 8, ' ', 256);
    Put32(header + 4, 0xFFFFFFFFul);
    memcpy(header + 8, "********.***", 13);
    Put32(header + 264, 0xFFFFFFFFul);
    Put32(header + 268, 0xFFFFFFFFul);
    Put16(header + 272, 4);   /* format */
    Put16(header + 274, 4);   /* revision */
    Put32(header + 298, 0xFFFFFFFFul);
    Append(gOrt, header, sizeof header, &gOrtSize);
  }
  Walk(root, "\\", -1);
  if (gFirst) {
    close(gOrt);
    close(gAnt);
    close(gImp);
  }
  printf("files %lu bytes %llu sum %u\n", gFiles, gBytes, gSum);
  return 0;
}
