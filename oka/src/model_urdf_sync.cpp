/*
 * Brings the joint origins of a template URDF file in line with the URDF obtained through
 * FetchUrdf, then writes the template back. SyncURDF loads and checks the template, fetches and
 * parses the actual text, and lets CopyJointOrigins overwrite matching origin attributes in the
 * template's tree. It then hands the edited tree to SaveDocumentReplacing, which writes a
 * temporary file beside the target and renames it over it. Each failure throws and leaves the file
 * as it was.
 */
#include "model_urdf_sync.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "model_impl.h"
#include "model_messages.h"

namespace varnik::oka {

void CopyJointOrigins(const tinyxml2::XMLElement& actual_robot, tinyxml2::XMLElement& template_robot)
{
    for (const tinyxml2::XMLElement* actual = actual_robot.FirstChildElement("joint"); actual != nullptr;
         actual = actual->NextSiblingElement("joint")) {
        const char* name = actual->Attribute("name");
        if (name == nullptr) {
            continue;
        }
        tinyxml2::XMLElement* target = nullptr;
        // The break keeps the first template joint of that name, so later template joints with the
        // same name are never edited.
        for (tinyxml2::XMLElement* joint = template_robot.FirstChildElement("joint"); joint != nullptr;
             joint = joint->NextSiblingElement("joint")) {
            const char* template_name = joint->Attribute("name");
            if (template_name != nullptr && std::strcmp(template_name, name) == 0) {
                target = joint;
                break;
            }
        }
        if (target == nullptr) {
            continue;
        }
        const tinyxml2::XMLElement* actual_origin = actual->FirstChildElement("origin");
        tinyxml2::XMLElement* target_origin = target->FirstChildElement("origin");
        if (actual_origin == nullptr || target_origin == nullptr) {
            continue;
        }
        const char* rpy = actual_origin->Attribute("rpy");
        const char* xyz = actual_origin->Attribute("xyz");
        // The texts are copied unparsed, so numbers keep their exact digits. An origin missing
        // either attribute leaves the template's origin untouched rather than half-updated.
        if (rpy == nullptr || xyz == nullptr) {
            continue;
        }
        target_origin->SetAttribute("rpy", rpy);
        target_origin->SetAttribute("xyz", xyz);
    }
}

bool SaveDocumentReplacing(tinyxml2::XMLDocument& document, const std::string& path)
{
    // Replace the file a link points to, not the link.
    char resolved[PATH_MAX];
    // realpath follows symbolic links and fails for a path that does not exist, so only an
    // existing file is ever replaced.
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    const std::string target = resolved;
    struct stat original { };
    if (::stat(target.c_str(), &original) != 0 || !S_ISREG(original.st_mode)) {
        return false;
    }
    // The rename needs only the folder's write permission: without this a read-only template would be
    // replaced all the same. Judged as an in-place write would be, by the caller's real identity.
    if (::access(target.c_str(), W_OK) != 0) {
        return false;
    }
    // The temporary file sits in the target's folder, so the rename stays on one file system and
    // replaces the file in one step. mkstemp rewrites the X's in place, hence the writable
    // NUL-terminated buffer.
    std::vector<char> temporary(target.begin(), target.end());
    const std::string suffix = ".sync-XXXXXX";
    temporary.insert(temporary.end(), suffix.begin(), suffix.end());
    temporary.push_back('\0');
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    // mkstemp creates the file with owner-only permissions, so the original's mode bits are copied
    // over. After fdopen the FILE owns the descriptor, and from then on only fclose releases it.
    bool written = ::fchmod(fd, original.st_mode & 07777) == 0;
    FILE* file = written ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        ::close(fd);
        written = false;
    } else {
        // The printer ignores what its writes return: a write that failed part-way shows only in the
        // stream's error flag (the data lost with it may never reach the final flush).
        written = document.SaveFile(file, false) == tinyxml2::XML_SUCCESS;
        // Each call stands before "&& written" so it still runs after an earlier failure, and the
        // file is always closed. fsync comes before the rename, so the new content is on disk
        // before it replaces the old.
        written = std::fflush(file) == 0 && std::ferror(file) == 0 && written;
        written = ::fsync(fd) == 0 && written;
        written = std::fclose(file) == 0 && written;
    }
    // On either failure the temporary file is removed and the original file stays in place.
    if (!written || std::rename(temporary.data(), target.c_str()) != 0) {
        ::unlink(temporary.data());
        return false;
    }
    return true;
}

void Model::Impl::SyncURDF(const std::string& path)
{
    // PRESERVE_WHITESPACE keeps the template's whitespace as loaded, so the saved file differs
    // essentially in the copied attributes.
    tinyxml2::XMLDocument template_document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLDocument actual_document(true, tinyxml2::PRESERVE_WHITESPACE);
    // The template is loaded and checked before FetchUrdf runs, so a bad path fails without
    // anything being fetched.
    if (template_document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        std::cerr << "Error loading template URDF" << std::endl;
        throw std::invalid_argument(
            ModelMessage("SyncURDF", "Failed to load template URDF at [" + path + "]"));
    }
    tinyxml2::XMLElement* template_robot = template_document.FirstChildElement("robot");
    if (template_robot == nullptr) {
        throw std::runtime_error(
            ModelMessage("SyncURDF", "Template URDF at [" + path + "] has no robot element"));
    }
    std::string text;
    if (!FetchUrdf(text)) {
        throw std::runtime_error(ModelMessage("SyncURDF", "Failed to obtain the actual URDF from server"));
    }
    if (actual_document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) {
        throw std::runtime_error(
            ModelMessage("SyncURDF", "Failed to parse the actual URDF obtained from server"));
    }
    const tinyxml2::XMLElement* actual_robot = actual_document.FirstChildElement("robot");
    if (actual_robot == nullptr) {
        throw std::runtime_error(
            ModelMessage("SyncURDF", "Actual URDF obtained from server has no robot element"));
    }
    CopyJointOrigins(*actual_robot, *template_robot);
    if (!SaveDocumentReplacing(template_document, path)) {
        throw std::runtime_error(ModelMessage("SyncURDF", "Failed to save updated URDF to [" + path + "]"));
    }
}

} // namespace varnik::oka
