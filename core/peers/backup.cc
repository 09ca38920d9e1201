#include "peers/backup.h"

void backup::backup_tick(uint32_t) {}
