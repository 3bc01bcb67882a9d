import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;

// MongoTestServer <port file> <owner pid> <most seconds>: serves the MongoDB
// wire protocol on a free loopback port, writes that port to the file, and
// stops when the owner process is gone or the time is up.
public class MongoTestServer {
  public static void main(String[] args) throws Exception {
    MongoServer server = new MongoServer(new MemoryBackend());
    java.net.InetSocketAddress address = server.bind("127.0.0.1", 0);
    java.nio.file.Path port = java.nio.file.Path.of(args[0]);
    java.nio.file.Files.writeString(port.resolveSibling(port.getFileName() + ".tmp"), address.getPort() + "\n");
    java.nio.file.Files.move(port.resolveSibling(port.getFileName() + ".tmp"), port,
        java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    java.util.Optional<ProcessHandle> owner = ProcessHandle.of(Long.parseLong(args[1]));
    long end = System.nanoTime() + Long.parseLong(args[2]) * 1_000_000_000L;
    while (owner.map(ProcessHandle::isAlive).orElse(false) && System.nanoTime() < end) Thread.sleep(500);
    server.shutdownNow();
  }
}
