#pragma once

// Finding and reading the mesh files that a URDF names for its links' collision geometry.

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <fcl/common/types.h>
#include <fcl/math/triangle.h>

namespace varnik::zolt {

// The file that a URDF mesh name stands for. URDFs name meshes relative to themselves, as
// "package://<package>/<path>" or as "file://<path>"; none of these means anything to the importer, which
// would look in the process's working directory. A relative <path> is taken from the URDF's folder; for a
// package URI, also from the nearest folder above the URDF named <package> (the package's root). An
// absolute path stays as it is. Of the candidates, the first that exists is returned, else the first.
std::string ResolveMeshPath(const std::string& mesh_name, const std::string& urdf_path);

// The triangles of every mesh in a mesh file, in the frame of the file's root, with `placement` applied to
// every vertex. Empty when the file cannot be read or holds no triangle.
struct MeshTriangles {
    std::vector<fcl::Vector3d> vertices;
    std::vector<fcl::Triangle> triangles;
};
MeshTriangles ReadMeshTriangles(const std::string& file, const Eigen::Affine3d& placement);

} // namespace varnik::zolt
