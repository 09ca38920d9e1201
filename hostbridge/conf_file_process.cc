#include "conf_file_process.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "platform/shell_folders.h"

namespace Conf {

const char kLoaderConfigDefault[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root ver=\"3.0.0.3\">\n"
    "    <udp_server>\n"
    "        <ip>127.0.0.1</ip>\n"
    "        <port>7788</port>\n"
    "    </udp_server>\n"
    "    <client>\n"
    "        <live>\n"
    "            <id>13938720285497144076</id>\n"
    "            <exe>OrvoSWFC.exe</exe>\n"
    "            <swf>tv</swf>\n"
    "            <follow>true</follow>\n"
    "        </live>\n"
    "        <va>\n"
    "            <id>8359794128141817024</id>\n"
    "            <exe>OrvoVAClient.exe</exe>\n"
    "            <swf></swf>\n"
    "            <follow>false</follow>\n"
    "        </va>\n"
    "        <update>\n"
    "            <id>11467716546798679990</id>\n"
    "            <exe>OrvoAutoUpdate.exe</exe>\n"
    "            <swf></swf>\n"
    "            <follow>true</follow>\n"
    "        </update>\n"
    "    </client>\n"
    "</root>\n";

ConfFileProcess& ConfFileProcess::Instance() {
  static ConfFileProcess instance;
  return instance;
}

std::string ConfFileProcess::Process(const std::string& name) {
  std::string appdata = platform::app_data_folder();
  platform::create_folders(platform::join_path(appdata, "\\Orvo"));
  std::string folder = platform::join_path(appdata, "\\Orvo\\Client\\");
  platform::create_folders(folder);
  std::string user_path = folder + name;
  struct stat st;
  if (name == "loader_config.xml" && stat(user_path.c_str(), &st) != 0) {
    // Failures are not reported: loading the user copy afterwards decides.
    if (FILE* f = fopen(user_path.c_str(), "wb")) {
      fwrite(kLoaderConfigDefault, 1, strlen(kLoaderConfigDefault), f);
      fclose(f);
    }
  }
  return user_path;
}

}  // namespace Conf
