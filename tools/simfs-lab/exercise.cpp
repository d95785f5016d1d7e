// simfs_lab: exercises: the commands a seed picks, and the states they leave.
#include "exercise.h"

#include <random>
#include <stdexcept>

#include "lab_volume.h"
#include "model/volume_model.h"

namespace simfs {

namespace lab {
namespace {

// A name of the tree as the walk from the root finds it.
struct Node {
    std::string path;
    bool dir;
    int depth;  // 0 for the root
};

// Every name of the volume: the root first, then in walk order.
std::vector<Node> tree_of(const std::string &image) {
    const auto model = model::VolumeModel::decode(image);
    std::vector<Node> nodes{{"/", true, 0}};
    for (const model::VolumeModel::Step &step : model->walk_order()) {
        const model::Entry &entry = model->entries()[step.entry];
        const bool dir = layout::valid_inode_id(entry.inode) && model->inode(entry.inode).record.file_type == 'd';
        nodes.push_back({model->path_of(entry), dir, step.depth});
    }
    return nodes;
}

std::string child(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// path is dir or lies under it; dir is not the root.
bool within(const std::string &path, const std::string &dir) {
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// Picks the commands. std::mt19937 is the same sequence everywhere; the
// standard distributions are not, so numbers are drawn by modulo.
class Picker {
public:
    explicit Picker(uint32_t seed) : random_(seed) {}

    std::string next(const std::vector<Node> &tree) {
        std::vector<const Node *> dirs, subdirs, files, shallow;
        for (const Node &node : tree) {
            if (!node.dir) files.push_back(&node);
            if (node.dir && node.depth > 0) subdirs.push_back(&node);
            if (node.dir && node.depth <= 1) shallow.push_back(&node);
            if (node.dir && node.depth <= 2) dirs.push_back(&node);
        }
        const size_t names = tree.size() - 1;
        const bool room = names < kMostNames;

        struct Choice {
            int weight;
            bool possible;
        };
        const Choice choices[] = {
            {3, room},                                              // mkdir
            {4, room},                                              // touch
            {2, room && !files.empty()},                            // ln
            {2, room && !files.empty()},                            // cp
            {1, names < kMostNamesToCopyTree && !subdirs.empty()},  // cp -r
            {2, !files.empty()},                                    // rm
            {1, !subdirs.empty()},                                  // rm -r
        };
        int total = 0;
        for (const Choice &c : choices) total += c.possible ? c.weight : 0;
        int draw = pick(total);
        int kind = 0;
        for (;; ++kind) {
            if (!choices[kind].possible) continue;
            if (draw < choices[kind].weight) break;
            draw -= choices[kind].weight;
        }

        switch (kind) {
        case 0: return "mkdir " + child(one(shallow)->path, fresh_name());
        case 1: {
            static const int sizes[] = {0, 1, 1, 2, 2, 3, 4, 11};
            const std::string path = child(one(dirs)->path, fresh_name());
            return "touch " + path + " " + std::to_string(sizes[pick(8)]);
        }
        case 2: {
            const std::string source = one(files)->path;
            return "ln " + source + " " + child(one(shallow)->path, fresh_name());
        }
        case 3: {
            const std::string source = one(files)->path;
            return "cp " + source + " " + child(one(shallow)->path, fresh_name());
        }
        case 4: {
            const std::string source = one(subdirs)->path;
            std::vector<const Node *> outside;
            for (const Node *dir : shallow)
                if (!within(dir->path, source)) outside.push_back(dir);
            // The root lies outside every subdirectory, so there is always one.
            return "cp -r " + source + " " + child(one(outside)->path, fresh_name());
        }
        case 5: return "rm " + one(files)->path;
        default: return "rm -r " + one(subdirs)->path;
        }
    }

private:
    static constexpr size_t kMostNames = 12;
    static constexpr size_t kMostNamesToCopyTree = 8;

    int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
    const Node *one(const std::vector<const Node *> &nodes) { return nodes[pick(static_cast<int>(nodes.size()))]; }

    // a, b, ..., z, aa, ab, ...: never one the exercise has used before.
    std::string fresh_name() {
        std::string name;
        for (int n = used_++;; n = n / 26 - 1) {
            name.insert(name.begin(), static_cast<char>('a' + n % 26));
            if (n < 26) break;
        }
        return name;
    }

    std::mt19937 random_;
    int used_ = 0;
};

}  // namespace

Exercise make_exercise(uint32_t seed, int ops) {
    if (ops < 1 || ops > kMaxOps) throw std::invalid_argument("ops out of range");
    Exercise exercise;
    exercise.seed = seed;
    Picker picker(seed);
    LabVolume volume;
    std::string image = volume.image();
    exercise.states.push_back(state_of_image(image));
    for (int k = 0; k < ops; ++k) {
        const std::string command = picker.next(tree_of(image));
        const std::string printed = volume.run(command);
        image = volume.image();
        exercise.states.push_back(state_of_image(image));
        if (exercise.states.back() == exercise.states[exercise.states.size() - 2])
            throw std::logic_error("the exercise's command '" + command + "' changed nothing: " + printed);
        exercise.commands.push_back(command);
    }
    return exercise;
}

State state_after(const Exercise &exercise, size_t done, const std::string &line, std::string &printed) {
    LabVolume volume;
    for (size_t k = 0; k < done && k < exercise.commands.size(); ++k) volume.run(exercise.commands[k]);
    printed = volume.run(line);
    return volume.state();
}

}  // namespace lab

}  // namespace simfs
