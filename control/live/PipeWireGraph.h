// One connection to a PipeWire server on a thread loop of its own, and what its registry tells
// of the graph: the nodes, the links between them and the default source. Every member but
// connect() and disconnect() is called with the loop locked (lock()/unlock(), or from one of
// the loop's own callbacks); the registry's events update the tables under the same lock.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace control {

struct GraphNode {
    std::uint32_t id = 0;
    std::string name;         // node.name
    std::string description;  // node.description
    std::string mediaClass;
};

struct GraphLink {
    std::uint32_t outputNode = 0;
    std::uint32_t inputNode = 0;
};

class PipeWireGraph {
public:
    PipeWireGraph();
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Connects and waits until the registry has told what there is. False, with `error` set,
    // when no server answers.
    bool connect(std::string& error);
    void disconnect();

    void lock();
    void unlock();
    pw_thread_loop* threadLoop() const { return loop; }
    pw_core* core() const { return coreProxy; }

    // A round trip: every event the server sent before it has been handled. False when the
    // server did not answer in time.
    bool sync();
    bool serverGone() const { return gone; }

    const GraphNode* findNode(const std::string& name) const;
    const GraphNode* node(std::uint32_t id) const;
    // The sources a program may record from (devices and virtual ones), by name.
    std::vector<GraphNode> sources() const;
    // The node.name of the default source, empty when the session manager named none.
    const std::string& defaultSource() const { return defaultSourceName; }
    // The node linked into `inputNode`, or 0.
    std::uint32_t linkedInto(std::uint32_t inputNode) const;
    void destroy(std::uint32_t id);

private:
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onDone(void* data, std::uint32_t id, int seq);
    static void onError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static int onMetadata(void* data, std::uint32_t subject, const char* key, const char* type, const char* value);

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* coreProxy = nullptr;
    pw_registry* registry = nullptr;
    pw_proxy* metadata = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook metadataListener{};
    int pendingSeq = -1;
    bool synced = false;
    bool gone = false;
    std::map<std::uint32_t, GraphNode> nodes;
    std::map<std::uint32_t, GraphLink> links;
    std::string defaultSourceName;
};

// A source of `sources` by the name given on the command line (node.name, else its
// description); nullptr when none has it.
const GraphNode* matchSource(const std::vector<GraphNode>& sources, const std::string& name);

// "  NAME  (DESCRIPTION)" a line, the default marked with "*".
std::string listSources(const std::vector<GraphNode>& sources, const std::string& defaultName);

}  // namespace control
