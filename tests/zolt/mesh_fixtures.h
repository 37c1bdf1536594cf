#pragma once

// Small geometry fixtures for the collision tests: box meshes written as ASCII STL (several boxes make a
// multi-part file), COLLADA files that place boxes through node transforms, and URDFs whose links name them.
// Every fixture lives in a fresh folder of its own under the test temporary directory.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace varnik::zolt::test {

struct Box {
    std::array<double, 3> center{};
    std::array<double, 3> half{0.125, 0.125, 0.125};
};

// The eight corners and twelve triangles (outward) of an axis-aligned box.
inline std::array<std::array<double, 3>, 8> Corners(const Box& box)
{
    std::array<std::array<double, 3>, 8> corners{};
    for (int i = 0; i < 8; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const double sign = ((i >> axis) & 1) != 0 ? 1.0 : -1.0;
            corners[i][axis] = box.center[axis] + sign * box.half[axis];
        }
    }
    return corners;
}
inline constexpr int kBoxTriangles[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
    {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};

// One "solid" per box.
inline std::string StlText(const std::vector<Box>& boxes)
{
    std::ostringstream out;
    out.precision(17);
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const auto corners = Corners(boxes[b]);
        out << "solid part" << b << "\n";
        for (const auto& triangle : kBoxTriangles) {
            out << "  facet normal 0 0 0\n    outer loop\n";
            for (int corner : triangle) {
                out << "      vertex " << corners[corner][0] << " " << corners[corner][1] << " "
                    << corners[corner][2] << "\n";
            }
            out << "    endloop\n  endfacet\n";
        }
        out << "endsolid part" << b << "\n";
    }
    return out.str();
}

// A COLLADA file with one geometry (a box of `half` around the origin) instanced by one node per translation.
inline std::string ColladaText(
    const std::array<double, 3>& half, const std::vector<std::array<double, 3>>& nodes)
{
    const auto corners = Corners(Box{{0, 0, 0}, half});
    std::ostringstream out;
    out.precision(17);
    out << R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><unit name="meter" meter="1"/><up_axis>Z_UP</up_axis></asset>
  <library_geometries>
    <geometry id="box" name="box"><mesh>
      <source id="box-pos"><float_array id="box-pos-array" count="24">)";
    for (const auto& corner : corners) {
        out << corner[0] << " " << corner[1] << " " << corner[2] << " ";
    }
    out << R"(</float_array>
        <technique_common><accessor source="#box-pos-array" count="8" stride="3">
          <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
        </accessor></technique_common>
      </source>
      <vertices id="box-vtx"><input semantic="POSITION" source="#box-pos"/></vertices>
      <triangles count="12"><input semantic="VERTEX" source="#box-vtx" offset="0"/><p>)";
    for (const auto& triangle : kBoxTriangles) {
        out << triangle[0] << " " << triangle[1] << " " << triangle[2] << " ";
    }
    out << R"(</p></triangles>
    </mesh></geometry>
  </library_geometries>
  <library_visual_scenes><visual_scene id="scene">)";
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        out << "\n    <node id=\"n" << n << "\"><translate>" << nodes[n][0] << " " << nodes[n][1] << " "
            << nodes[n][2] << "</translate><instance_geometry url=\"#box\"/></node>";
    }
    out << R"(
  </visual_scene></library_visual_scenes>
  <scene><instance_visual_scene url="#scene"/></scene>
</COLLADA>
)";
    return out.str();
}

// One URDF link: its name and the inner XML of its <collision> elements, in order (none for no element).
struct UrdfLink {
    std::string name;
    std::vector<std::string> collisions;
};

inline std::string MeshGeometry(const std::string& file, const std::string& attributes = "")
{
    return "<geometry><mesh filename=\"" + file + "\"" + (attributes.empty() ? "" : " " + attributes)
        + "/></geometry>";
}

// Links chained by fixed joints to the first one, all at the same place.
inline std::string UrdfText(const std::vector<UrdfLink>& links)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\"?>\n<robot name=\"fixture\">\n";
    for (const auto& link : links) {
        out << "  <link name=\"" << link.name << "\">";
        for (const auto& collision : link.collisions) {
            out << "<collision>" << collision << "</collision>";
        }
        out << "</link>\n";
    }
    for (std::size_t i = 1; i < links.size(); ++i) {
        out << "  <joint name=\"j" << i << "\" type=\"fixed\"><parent link=\"" << links[0].name
            << "\"/><child link=\"" << links[i].name << "\"/></joint>\n";
    }
    out << "</robot>\n";
    return out.str();
}

// A fresh folder of its own; files are written below it by relative name.
class FixtureFolder {
public:
    FixtureFolder()
    {
        static std::atomic<int> counter{0};
        root_ = std::filesystem::path(::testing::TempDir())
            / ("collision-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~FixtureFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FixtureFolder(const FixtureFolder&) = delete;
    FixtureFolder& operator=(const FixtureFolder&) = delete;

    // Writes `text` at `relative` (folders made as needed) and returns the absolute path.
    std::string Write(const std::string& relative, const std::string& text) const
    {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path.string();
    }
    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

private:
    std::filesystem::path root_;
};

} // namespace varnik::zolt::test
