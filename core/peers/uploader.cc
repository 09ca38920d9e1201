#include "peers/uploader.h"

void uploader::uploader_tick(uint32_t) {}
