// The release rules of a DBInfo record field by field, for the code that
// replaces one value of a record (the connection-string parsers) rather than
// releasing the whole record.
#ifndef ORVO_BACKEND_BACKEND_INFO_SHARED_H
#define ORVO_BACKEND_BACKEND_INFO_SHARED_H

#include "backend/BackendInfo.h"

// True for the values a record points at without owning them (by address).
bool isSharedDbHost(const char *host);
bool isSharedDbPort(const char *port);
bool isSharedDbType(const char *type);

// Release the field's value when the record owns it, and clear the field.
void releaseDbHost(DBInfo *record);
void releaseDbPort(DBInfo *record);
void releaseDbType(DBInfo *record);
void releaseDbName(DBInfo *record);

#endif
