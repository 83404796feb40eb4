// Scaffold: replaced by the real parsers.
#include "backend/ConnectionStrings.h"
char *PDOMatchDBType(const char *) { return nullptr; }
char *PDOMatchDBHost(const char *) { return nullptr; }
char *PDOMatchDBPort(const char *) { return nullptr; }
char *PDOMatchDBName(const char *) { return nullptr; }
void OCIParseDBInfo(const char *, DBInfo *) {}
char *constructJdbcUrl(const DBInfo *) { return nullptr; }
int isLocalHostName(const char *) { return 0; }
void replaceLocalHost(DBInfo *) {}
void initMysqlDBInfo(DBInfo *) {}
void initOciDBInfo(DBInfo *) {}
int initPdoDBInfo(const char *, DBInfo *) { return 0; }
