// KvServ, the Korvane service program: the process entry. The service
// ignores its command line; everything it does is in host.cpp.
#include "service/host/host.h"

int main() { return ServiceProcessMain(); }
