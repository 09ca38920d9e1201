#pragma once
// The updater's small functions around TinyXML documents ("OrvoConfig.xml" and the update file
// list "web_update.xml"), package paths, MD5 digests and URL encoding. Texts are 8-bit and used
// as they are: list texts go unchanged into URLs and file names. None of them raises an error:
// missing files, elements, attributes and texts give false, null or empty text.
#include <tinyxml.h>

#include <string>

namespace OrvoAutoUpdateCore {

// Loads the file into `doc`; false also for a text nested too deeply to parse safely.
bool LoadXmlDocument(const std::string& path, TiXmlDocument& doc);

// Fetches `url` (at most Common::kXmlUrlMaxBody bytes) into "web_update.xml" in the folder
// "Orvo/Client" of the user's application data, made when missing, and loads it. False when the
// fetch fails, the answer is not 2xx, or the file cannot be written or loaded.
bool DownloadXml(TiXmlDocument& doc, const std::string& url);

// The element that a path of element names ("/root/client/downloadpackage") names, starting at
// the root element. A path ending in "/" names nothing.
TiXmlElement* FindByPath(TiXmlDocument& doc, const std::string& path);
// Element children of `element` (0 for null).
int ChildCount(const TiXmlElement* element);
// The n-th element child, counted from 0.
TiXmlElement* NthChild(TiXmlElement* element, int n);
// Among `element` and its siblings, in document order, the first element called `name`.
TiXmlElement* ChildByName(TiXmlElement* element, const std::string& name);
// The element at `path`: its attribute "value" when it has any attribute, else its text.
std::string GetValue(TiXmlDocument& doc, const std::string& path);
std::string GetAttribute(const TiXmlElement* element, const std::string& name);

// "\" becomes "/"; "" and "./" give ""; otherwise a leading "./" goes and a "/" ends the path.
std::string NormalizeUrlPath(const std::string& path);

// 32 lower-case hexadecimal digits of the MD5 of a whole regular file; false when it is none or
// cannot be read. The file is read into memory at once.
bool FileMd5(const std::string& path, std::string& digest);
// The digest of the text up to its first NUL.
std::string StringMd5(const std::string& text);
// The file's digest equals `expected` exactly (case-sensitive).
bool FileMd5Equals(const std::string& path, const std::string& expected);

// Letters and digits stay, a space becomes "+", every other byte "%XX" (upper case).
std::string UrlEncode(const std::string& text);

}  // namespace OrvoAutoUpdateCore
