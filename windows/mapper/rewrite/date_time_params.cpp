// Parameters pass to the platform driver unchanged until the rewrite is
// built; these keep the execute path's calls in place.
#include "windows/mapper/rewrite/date_time_params.h"

int discoverParamTypes(HstmtTable*, const ushort*, long long, int) { return 0; }
int convertDateTimeParams(HstmtTable*) { return 0; }
int returnOutputDateTimeParams(HstmtTable*, int* warned) {
  if (warned) *warned = 0;
  return 0;
}
int ignoreInputTextParams(HstmtTable*) { return 0; }
