// Starts a standalone Solr on 127.0.0.1 for the tests labelled "solr" (and for scripts/run-solr)
// and keeps it until it is told to stop.
//
//   java idxtest.SolrRunner <solr home> <port file> <lifetime in seconds> [<port>]
//
// The solr home is the tests' own (tests/solr/home, copied to a scratch folder, since Solr writes
// the cores' data below it). Solr listens on the given port, or on a free one that the system
// picks when none (or 0) is given. Once Solr answers, its port is written to the port file (to a
// temporary name first, then renamed, so that a reader never sees half a number). Solr stops when
// standard input closes (the test that started it ended, however it ended), on SIGTERM or
// SIGINT, or when the lifetime runs out: no Solr outlives its test for long. A lifetime of 0 has
// no end: such a Solr runs until its input closes or a signal stops it.
package idxtest;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.apache.solr.embedded.JettyConfig;
import org.apache.solr.embedded.JettySolrRunner;

public final class SolrRunner {
    private SolrRunner() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 3 && args.length != 4) {
            System.err.println(
                    "usage: SolrRunner <solr home> <port file> <lifetime in seconds> [<port>]");
            System.exit(2);
        }
        final Path home = Paths.get(args[0]).toAbsolutePath();
        final Path portFile = Paths.get(args[1]).toAbsolutePath();
        final long lifetimeSeconds = Long.parseLong(args[2]);
        final int requestedPort = args.length == 4 ? Integer.parseInt(args[3]) : 0;

        // Loopback only: Jetty binds 127.0.0.1 and Solr names itself by it. A standalone node
        // (no ZooKeeper) whose install, log and allowed folders are the scratch home; the JVM
        // metrics and the configuration-editing API are off.
        System.setProperty("host", "127.0.0.1");
        System.setProperty("solr.host", "127.0.0.1");
        System.setProperty("jetty.host", "127.0.0.1");
        System.setProperty("solr.install.dir", home.toString());
        System.setProperty("solr.log.dir", home.resolve("logs").toString());
        System.setProperty("solr.allowPaths", home.toString());
        System.setProperty("solr.metrics.jvm.enabled", "false");
        System.setProperty("disable.configEdit", "true");

        final long started = System.nanoTime();
        final JettySolrRunner solr = new JettySolrRunner(
                home.toString(), JettyConfig.builder().setPort(requestedPort).build());
        final CountDownLatch stop = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            stop.countDown();
            stopQuietly(solr);
        }));

        solr.start();
        final int port = solr.getLocalPort();
        final Path temporary = portFile.resolveSibling(portFile.getFileName() + ".tmp");
        Files.write(temporary, Integer.toString(port).getBytes(StandardCharsets.US_ASCII));
        Files.move(temporary, portFile, StandardCopyOption.ATOMIC_MOVE);
        System.err.printf("SolrRunner: Solr answers on 127.0.0.1:%d after %d ms%n", port,
                TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started));

        final Thread stdinWatch = new Thread(() -> {
            final InputStream in = System.in;
            final byte[] buffer = new byte[256];
            try {
                while (in.read(buffer) >= 0) {
                    // Anything written is ignored: only the end of the stream counts.
                }
            } catch (Exception e) {
                // A closed or broken stream ends the run as its end does.
            }
            System.err.println("SolrRunner: standard input closed; stopping");
            stop.countDown();
        }, "stdin-watch");
        stdinWatch.setDaemon(true);
        stdinWatch.start();

        if (lifetimeSeconds == 0) {
            stop.await();
        } else if (!stop.await(lifetimeSeconds, TimeUnit.SECONDS)) {
            System.err.printf("SolrRunner: lifetime of %d s is over; stopping%n", lifetimeSeconds);
        }
        stopQuietly(solr);
        System.exit(0);
    }

    private static synchronized void stopQuietly(JettySolrRunner solr) {
        try {
            if (solr.isRunning()) {
                solr.stop();
            }
        } catch (Exception e) {
            System.err.println("SolrRunner: stopping Solr failed: " + e);
        }
    }
}
