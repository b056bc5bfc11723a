// Integrity database: a directory's two lists (see integrity.h).
//
// Each directory record heads two doubly linked lists, its subdirectories
// (KVNET.IMP) and its files (KVNET.ORT), kept in the order of the
// directory's last enumeration. A pass over a directory walks its list with
// a cursor while it enumerates the disk: an entry whose name is at the
// cursor costs one record read; one found further on, or a new one, is
// linked in just before the cursor; when the enumeration has run to its
// end, the cursor and every record after it belong to names that are gone
// and go to the free list. Records before the cursor are therefore exactly
// those matched by this pass, so a search looks forward from the cursor
// only: a name behind it would be a second entry spelled the same without
// regard to case, which gets a record of its own.
//
// The steps are the same for both lists; a ListKind row per list holds what
// differs (its file, record size, free list and whether a record names its
// parent). Links are checked against their neighbours before a change, a
// search gives up after kSearchStepLimit records and a chain freed at once
// after the row's limit: any failure marks the database inconsistent.
#include "engine/integrity_internal.h"

#include "common/text.h"

// ---------------------------------------------------------------------------
// What tells the lists apart

// The free list of directory records is headed by the root's next sibling.
// The root may be the directory at hand, whose copy in memory is the one to
// read and change.
static bool ReadRootFreeHead(DirectoryRecord* dir, int32_t* head) {
  if (dir->own == 0) {
    *head = dir->next;
    return true;
  }
  DirectoryRecord root;
  if (!LoadRecord(0, &root)) return false;
  *head = root.next;
  return true;
}

static bool WriteRootFreeHead(DirectoryRecord* dir, int32_t head) {
  if (dir->own == 0) {
    dir->next = head;
    return StoreRecord(*dir);
  }
  DirectoryRecord root;
  if (!LoadRecord(0, &root)) return false;
  root.next = head;
  return StoreRecord(root);
}

// The free list of file records is headed by the list header's next file.
static bool ReadHeaderFreeHead(DirectoryRecord*, int32_t* head) {
  FileRecord h;
  if (!LoadListHeader(&h)) return false;
  *head = h.next;
  return true;
}

static bool WriteHeaderFreeHead(DirectoryRecord*, int32_t head) {
  FileRecord h;
  if (!LoadListHeader(&h)) return false;
  h.next = head;
  return StoreListHeader(h);
}

// Rows: {file, record size, free chain limit, free head read, free head
// write, records name their parent}.
const ListKind kSubdirectoryList = {kImp, kDirectoryRecordSize, kFreeDirectoryLimit,
                                    ReadRootFreeHead, WriteRootFreeHead, true};
const ListKind kFileList = {kOrt, kFileRecordSize, kFreeFileLimit, ReadHeaderFreeHead, WriteHeaderFreeHead,
                            false};

// ---------------------------------------------------------------------------
// The steps, the same for both lists

// Whether r may stand in the list of the pass: a subdirectory record must
// name the directory whose list holds it.
template <class R>
static bool BelongsTo(const ListPass<R>* lp, const R& r) {
  if constexpr (requires { r.parent; })
    if (lp->kind->namesParent) return r.parent == lp->dir->own;
  return true;
}

// Moves the cursor to pos; a free record ends a list.
template <class R>
static bool SetCursor(ListPass<R>* lp, int32_t pos) {
  lp->cursor = -1;
  if (pos == -1) return true;
  if (!LoadRecord(pos, &lp->at)) return false;
  if (lp->at.state == kRecordFree) return true;
  if (!BelongsTo(lp, lp->at)) return MarkDamaged();
  lp->cursor = pos;
  return true;
}

template <class R>
bool BeginList(ListPass<R>* lp, const ListKind& kind, DirectoryRecord* dir, int32_t* head, bool oneName) {
  lp->kind = &kind;
  lp->dir = dir;
  lp->head = head;
  lp->last = -1;
  lp->oneName = oneName;
  return SetCursor(lp, *head);
}

// Looks for name after the cursor. 1 found (in *r), 0 not found, -1 the
// database is inconsistent.
template <class R>
int SearchForward(ListPass<R>* lp, const char* name, R* r) {
  if (lp->cursor == -1) return 0;
  int32_t p = lp->at.next;
  for (int steps = 0; p != -1; steps++) {
    if (steps >= kSearchStepLimit || !LoadRecord(p, r)) {
      MarkDamaged();
      return -1;
    }
    if (r->state == kRecordFree) return 0;
    if (!BelongsTo(lp, *r)) {
      MarkDamaged();
      return -1;
    }
    if (EqualNoCase(r->name, name)) return 1;
    p = r->next;
  }
  return 0;
}

// Takes r out of the list, after checking that its neighbours point at it.
template <class R>
static bool Unlink(ListPass<R>* lp, const R& r) {
  if (r.prev == -1) {
    if (*lp->head != r.own) return MarkDamaged();
    *lp->head = r.next;
    if (!StoreRecord(*lp->dir)) return false;
  } else {
    R p;
    if (!LoadRecord(r.prev, &p)) return false;
    if (p.next != r.own || !BelongsTo(lp, p)) return MarkDamaged();
    p.next = r.next;
    if (!StoreRecord(p)) return false;
  }
  if (r.next != -1) {
    R n;
    if (!LoadRecord(r.next, &n)) return false;
    if (n.prev != r.own || !BelongsTo(lp, n)) return MarkDamaged();
    n.prev = r.prev;
    if (!StoreRecord(n)) return false;
  }
  return true;
}

// Links r in just before the cursor and writes it; r becomes the last
// record matched.
template <class R>
bool LinkBeforeCursor(ListPass<R>* lp, R* r) {
  R l, c;
  if (lp->last != -1) {
    if (!LoadRecord(lp->last, &l)) return false;
    if ((lp->cursor != -1 && l.next != lp->cursor) || !BelongsTo(lp, l)) return MarkDamaged();
  } else if (lp->cursor != -1 && *lp->head != lp->cursor) {
    return MarkDamaged();
  }
  if (lp->cursor != -1) {
    if (!LoadRecord(lp->cursor, &c)) return false;
    if (c.prev != lp->last || !BelongsTo(lp, c)) return MarkDamaged();
  }
  r->prev = lp->last;
  r->next = lp->cursor;
  if (!StoreRecord(*r)) return false;
  if (lp->last == -1) {
    *lp->head = r->own;
    if (!StoreRecord(*lp->dir)) return false;
  } else {
    l.next = r->own;
    if (!StoreRecord(l)) return false;
  }
  if (lp->cursor != -1) {
    c.prev = r->own;
    if (!StoreRecord(c)) return false;
    lp->at = c;
  }
  lp->last = r->own;
  return true;
}

// The record of an entry found in the list: at the cursor it stays where it
// is and the cursor moves on; elsewhere it moves before the cursor. A pass
// that sees one name (a single file, a step down the start path) ends with
// it and leaves the list in its order: the next full pass keeps the order.
template <class R>
bool TakeFound(ListPass<R>* lp, R* r, bool atCursor) {
  if (atCursor) {
    lp->last = r->own;
    return SetCursor(lp, r->next);
  }
  return lp->oneName || (Unlink(lp, *r) && LinkBeforeCursor(lp, r));
}

// A record for a new entry: the first free one, or one appended. *reused
// tells which; a reused record keeps its position fields.
template <class R>
bool TakeRecord(ListPass<R>* lp, R* r, bool* reused) {
  int32_t head;
  if (!lp->kind->readFreeHead(lp->dir, &head)) return false;
  if (head != -1) {
    if (!LoadRecord(head, r)) return false;
    if (r->state != kRecordFree) return MarkDamaged();
    int32_t next = r->next;
    if (next != -1) {
      R n;
      if (!LoadRecord(next, &n)) return false;
      if (n.state != kRecordFree) return MarkDamaged();
      n.prev = -1;
      if (!StoreRecord(n)) return false;
    }
    if (!lp->kind->writeFreeHead(lp->dir, next)) return false;
    *reused = true;
    return true;
  }
  int32_t pos = DbAppendPosition(gIntegrity.files[lp->kind->file], lp->kind->recordSize);
  if (pos < 0) return MarkDamaged();
  *r = R{};
  r->own = pos;
  r->unused = -1;
  *reused = false;
  return true;
}

// After an enumeration that ran to its end: the cursor and every record
// after it are gone. The list is cut before the cursor and the chain is put
// at the head of the free list, each record marked free.
template <class R>
bool FreeRest(ListPass<R>* lp) {
  if (lp->cursor == -1) return true;
  int32_t freeHead;
  if (!lp->kind->readFreeHead(lp->dir, &freeHead)) return false;
  R oldHead;
  if (freeHead != -1) {
    if (!LoadRecord(freeHead, &oldHead)) return false;
    if (oldHead.state != kRecordFree) return MarkDamaged();
  }
  if (lp->last == -1) {
    *lp->head = -1;
    if (!StoreRecord(*lp->dir)) return false;
  } else {
    R l;
    if (!LoadRecord(lp->last, &l)) return false;
    l.next = -1;
    if (!StoreRecord(l)) return false;
  }
  const int32_t first = lp->cursor;
  R r = lp->at;
  int32_t prev = -1;
  for (int count = 1;; count++) {
    if (count > lp->kind->freeChainLimit) return MarkDamaged();
    R n;
    bool end = r.next == -1;
    if (!end) {
      if (!LoadRecord(r.next, &n)) return false;
      // A free record ends the chain (and catches a chain that loops back
      // on the records just freed).
      end = n.state == kRecordFree;
      if (!end && (n.prev != r.own || !BelongsTo(lp, n))) return MarkDamaged();
    }
    r.state = kRecordFree;
    r.prev = prev;
    if (end) r.next = freeHead;
    if (!StoreRecord(r)) return false;
    if (end) break;
    prev = r.own;
    r = n;
  }
  if (freeHead != -1) {
    oldHead.prev = r.own;
    if (!StoreRecord(oldHead)) return false;
  }
  lp->cursor = -1;
  return lp->kind->writeFreeHead(lp->dir, first);
}

template bool BeginList(ListPass<DirectoryRecord>*, const ListKind&, DirectoryRecord*, int32_t*, bool);
template bool BeginList(ListPass<FileRecord>*, const ListKind&, DirectoryRecord*, int32_t*, bool);
template int SearchForward(ListPass<DirectoryRecord>*, const char*, DirectoryRecord*);
template int SearchForward(ListPass<FileRecord>*, const char*, FileRecord*);
template bool TakeFound(ListPass<DirectoryRecord>*, DirectoryRecord*, bool);
template bool TakeFound(ListPass<FileRecord>*, FileRecord*, bool);
template bool TakeRecord(ListPass<DirectoryRecord>*, DirectoryRecord*, bool*);
template bool TakeRecord(ListPass<FileRecord>*, FileRecord*, bool*);
template bool LinkBeforeCursor(ListPass<DirectoryRecord>*, DirectoryRecord*);
template bool LinkBeforeCursor(ListPass<FileRecord>*, FileRecord*);
template bool FreeRest(ListPass<DirectoryRecord>*);
template bool FreeRest(ListPass<FileRecord>*);
