// Infections for the prepending viruses: the virus sits in front of the
// host, and the cure moves the host down over it.
//
// State: none; see infections_draft.h.
#include "tools/samplegen/infections_draft.h"

// k[0] virus bytes in front of the host and k[1] after it; k[2] = 1: the
// host's first byte raised by 11, 2: its first two bytes inverted.
bool InfectLead(const InfectionRow& row, const Bytes& host, const Bytes& pro, Infection* out) {
  Bytes changed = host;
  if (row.k[2] == 1) changed[0] = (uint8_t)(changed[0] + 11);
  if (row.k[2] == 2) {
    changed[0] = (uint8_t)~changed[0];
    changed[1] = (uint8_t)~changed[1];
  }
  Draft d = Prepend(changed, pro, row.k[0]);
  for (int32_t i = 0; i < row.k[1]; i++) d.f.push_back(Filler((size_t)i + 3));
  CtlVaccineRecord r = Named(row);
  return Done(&d, r, host, out);
}

// Code 139: the virus wrote itself over the host's first 879 bytes and
// appended them.
bool InfectLead139(const InfectionRow& row, const Bytes& host, const Bytes& pro, Infection* out) {
  if (host.size() <= 879) return false;
  Draft d = Prepend(Bytes(host.begin() + 879, host.end()), pro, 879);
  d.f.insert(d.f.end(), host.begin(), host.begin() + 879);
  CtlVaccineRecord r = Named(row);
  return Done(&d, r, host, out);
}
