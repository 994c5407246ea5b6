# The launcher of tests/solr/runner, for the scripts that run the project's Solr (sourced by
# tests/solr/run-solr-tests and scripts/run-solr). Each function works in a launcher folder that
# holds the class path, the compiled launcher and the pipe that is Solr's standard input.
# java, javac and mvn come from scripts/install-deps.

solr_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
solr_pid=

# Writes the launcher's class path to <launcher>/classpath.txt, Maven's output to
# <launcher>/maven.log: from the local Maven repository (~/.m2) when it holds everything, else
# from Maven Central. Batch mode, no stdin: CI runs without one. The download is bounded: a network
# that swallows packets makes Maven wait rather than fail. Returns Maven's status (124: timed out).
solr_resolve_classpath() {
    local launcher=$1
    solr_mvn() {
        timeout 900 mvn -B -q "$@" -f "$solr_source_dir/tests/solr/runner/pom.xml" \
            org.apache.maven.plugins:maven-dependency-plugin:3.6.1:build-classpath \
            -Dmdep.outputFile="$launcher/classpath.txt" </dev/null >"$launcher/maven.log" 2>&1
    }
    solr_mvn -o && return 0
    echo "== resolving Solr from Maven Central (first run: a few minutes)"
    solr_mvn -U
}

# Compiles the launcher into <launcher>/classes.
solr_compile_launcher() {
    local launcher=$1
    mkdir -p "$launcher/classes"
    javac -nowarn -encoding UTF-8 -cp "$(cat "$launcher/classpath.txt")" -d "$launcher/classes" \
        "$solr_source_dir/tests/solr/runner/src/main/java/idxtest/SolrRunner.java"
}

# True when something already listens on 127.0.0.1:<port> (a connection is taken there), so that
# Solr could not bind it: bash's own /dev/tcp connects, and a refused connection (status 1) means
# that the port is free. Bounded, as a listener whose backlog is full leaves the connect waiting;
# such a port counts as taken.
solr_port_is_taken() {
    local port=$1 status=0
    timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$port" 2>/dev/null || status=$?
    [ "$status" -ne 1 ]
}

# Starts Solr in the background and sets solr_pid:
#   solr_start <launcher> <home> <port file> <lifetime s, 0: none> <log> [port, else a free one]
# Its standard input is a pipe whose only writer is this shell (descriptor 3), so that Solr stops
# when the shell ends, however it ends; the port file appears once Solr answers.
solr_start() {
    local launcher=$1 home=$2 port_file=$3 lifetime=$4 log=$5 port=${6:-}
    rm -f "$port_file" "$launcher/solr.stdin"
    mkfifo "$launcher/solr.stdin"
    java -Xmx1g -cp "$launcher/classes:$(cat "$launcher/classpath.txt")" idxtest.SolrRunner \
        "$home" "$port_file" "$lifetime" $port <"$launcher/solr.stdin" >>"$log" 2>&1 &
    solr_pid=$!
    exec 3>"$launcher/solr.stdin"
}

# Waits until Solr has written its port file (true), or until it ends or 3 minutes pass (false).
solr_wait_until_it_answers() {
    local port_file=$1
    for _ in $(seq 1800); do
        [ -s "$port_file" ] && return 0
        kill -0 "$solr_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    [ -s "$port_file" ]
}

# Stops Solr: the end of its input, a bounded wait, then a signal.
solr_stop() {
    exec 3>&-
    [ -n "$solr_pid" ] || return 0
    for _ in $(seq 300); do
        kill -0 "$solr_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$solr_pid" 2>/dev/null || true
    wait "$solr_pid" 2>/dev/null || true
    solr_pid=
}
