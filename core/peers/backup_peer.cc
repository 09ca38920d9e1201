#include "peers/backup_peer.h"

void backup_peer::attach(node_context* n) {
  last_query = 0;
  query_count = 0;
  last_hello = 0;
  hello_count = 0;
  last_announce = 0;
  announced.clear();
  peer::attach(n);
}
