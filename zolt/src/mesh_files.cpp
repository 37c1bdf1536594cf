// Mesh files for the arm-to-arm collision model: where a URDF's mesh name points, and the triangles in it.

#include "mesh_files.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

namespace varnik::zolt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageScheme = "package://";
constexpr std::string_view kFileScheme = "file://";

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool Exists(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// Appends the triangles of `node`'s meshes and of its descendants'; `to_root` takes the node's coordinates
// into the frame of `placement`'s input (the file's root, before placement).
void CollectNode(const aiScene& scene, const aiNode& node, const aiMatrix4x4& to_root,
    const Eigen::Affine3d& placement, MeshTriangles& out)
{
    const aiMatrix4x4 node_to_root = to_root * node.mTransformation;
    Eigen::Matrix4d node_matrix;
    for (unsigned row = 0; row < 4; ++row) {
        for (unsigned col = 0; col < 4; ++col) {
            node_matrix(row, col) = node_to_root[row][col];
        }
    }
    const Eigen::Affine3d to_link = placement * Eigen::Affine3d(node_matrix);

    for (unsigned m = 0; m < node.mNumMeshes; ++m) {
        const aiMesh* mesh = scene.mMeshes[node.mMeshes[m]];
        if (mesh == nullptr || mesh->mVertices == nullptr) {
            continue;
        }
        const std::size_t first_vertex = out.vertices.size();
        out.vertices.reserve(first_vertex + mesh->mNumVertices);
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            const aiVector3D& vertex = mesh->mVertices[v];
            out.vertices.push_back(to_link * Eigen::Vector3d(vertex.x, vertex.y, vertex.z));
        }
        // Points and lines (which the primitive-type sort leaves in meshes of their own) have no surface.
        out.triangles.reserve(out.triangles.size() + mesh->mNumFaces);
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices == 3) {
                out.triangles.emplace_back(first_vertex + face.mIndices[0], first_vertex + face.mIndices[1],
                    first_vertex + face.mIndices[2]);
            }
        }
    }
    for (unsigned c = 0; c < node.mNumChildren; ++c) {
        if (node.mChildren[c] != nullptr) {
            CollectNode(scene, *node.mChildren[c], node_to_root, placement, out);
        }
    }
}

} // namespace

std::string ResolveMeshPath(const std::string& mesh_name, const std::string& urdf_path)
{
    std::string_view name = mesh_name;
    std::string package;
    if (StartsWith(name, kPackageScheme)) {
        name.remove_prefix(kPackageScheme.size());
        const auto slash = name.find('/');
        package = std::string(name.substr(0, slash));
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    } else if (StartsWith(name, kFileScheme)) {
        name.remove_prefix(kFileScheme.size());
    }
    const fs::path path{std::string(name)};
    if (path.is_absolute()) {
        return path.string();
    }

    const fs::path urdf_folder = fs::absolute(fs::path(urdf_path)).parent_path();
    std::vector<fs::path> candidates{urdf_folder / path};
    if (!package.empty()) {
        for (fs::path folder = urdf_folder; !folder.empty(); folder = folder.parent_path()) {
            if (folder.filename() == package) {
                candidates.push_back(folder / path);
                break;
            }
            if (folder == folder.parent_path()) {
                break;
            }
        }
    }
    for (const auto& candidate : candidates) {
        if (Exists(candidate)) {
            return candidate.lexically_normal().string();
        }
    }
    return candidates.front().lexically_normal().string();
}

MeshTriangles ReadMeshTriangles(const std::string& file, const Eigen::Affine3d& placement)
{
    MeshTriangles out;
    Assimp::Importer importer;
    // A URDF places a mesh in its own coordinates, whatever axis its file calls "up"; without this the
    // importer turns a Z-up COLLADA file a quarter turn about x.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_IGNORE_UP_DIRECTION, true);
    const aiScene* scene = importer.ReadFile(
        file, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
    // Every importer places its meshes through nodes; a scene without a root has nothing placed.
    if (scene == nullptr || scene->mNumMeshes == 0 || scene->mMeshes == nullptr
        || scene->mRootNode == nullptr) {
        return out;
    }
    CollectNode(*scene, *scene->mRootNode, aiMatrix4x4(), placement, out);
    if (out.triangles.empty()) {
        out.vertices.clear();
    }
    return out;
}

} // namespace varnik::zolt
