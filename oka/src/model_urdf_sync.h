#pragma once

// The steps of Model::SyncURDF that need no controller: copying joint origins between two URDF documents
// and replacing the template file without ever leaving it half-written.

#include <tinyxml2.h>

#include <string>

namespace varnik::oka {

// For each named joint of `actual_robot` (in document order), the first same-named joint of
// `template_robot` gets the actual origin's "rpy" and "xyz" texts, unchanged, when both joints have an
// origin and the actual one has both attributes. Nothing else changes; no element is created.
void CopyJointOrigins(const tinyxml2::XMLElement& actual_robot, tinyxml2::XMLElement& template_robot);

// Prints `document` (not compact) into a new file in the folder of `path` (the file a symbolic link
// names, if it is one), with the old file's permissions, and renames it over that file. False on any
// failure (a file the caller may not write, as access(W_OK) judges it, included; a write, flush or sync
// that fails); the file at `path` is then untouched and no temporary file remains.
bool SaveDocumentReplacing(tinyxml2::XMLDocument& document, const std::string& path);

} // namespace varnik::oka
