// The yardstick for the local API: a bare cpp-httplib server that answers
// every GET with a small fixed JSON body, built with the program's flags.
// Prints "http://127.0.0.1:PORT" once it listens; runs until killed.
#include <httplib.h>

#include <cstdio>

int main() {
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"capped":false,"scanned":0,"senderCount":0,"senders":[],"total":0})", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
