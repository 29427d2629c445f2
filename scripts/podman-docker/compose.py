"""The part of the `docker` shim (beside it) that podman can't take as it comes.

The shell front `docker` hands over `docker compose ...`, a `ps` whose format names
`{{.Label "..."}}`, and `run` / `create` while PODMAN_DOCKER_LABEL is set; every
other command goes straight to podman. `docker compose` goes to podman-compose 1.0.3
with what it lacks and the harness uses: `config --format json`,
`--project-directory`, the merge of several `-f` files (podman-compose appends lists
such as `command`), the interpolation of `${VAR}`, `$VAR`, `${VAR:-default}`,
`${VAR-default}`, `${VAR:?error}`, `${VAR?error}`, `${VAR:+other}`, `${VAR+other}`
and `$$` from the environment and the project folder's `.env` as Docker Compose does
(`config --no-interpolate` leaves the text as it is), `up --detach --wait`,
`--progress plain`, `build` (with a service's `args`), `logs` and `down` found by the project's labels (with
or without files), and `version` (podman-compose's). Containers stop at once (`-t 0`).

Host paths are read as Docker Compose reads them: a relative bind source, `env_file`
and the `file` of a secret or config lie in the project folder (the first file's
folder without `--project-directory`), `~` is the user's folder. `config` prints them
resolved. podman-compose would resolve them against the folder of the file the shim
hands it, which is the harness's scratch folder.

podman makes a network that reaches every other network of the engine, and its
`isolate` option (netavark 1.4, before `isolate=strict`) keeps an isolated network
only from the other isolated ones: the engine's default network and every network
made without the option stay reachable. So the shim makes each project network with
the option and adds firewall rules of its own (rootful podman, iptables, IPv6 too
where the network has it): a chain PELLUMBRIX_ISOLATION in the mangle table, jumped to
from its FORWARD, in which traffic that comes from the project's bridge and leaves
through any other of the engine's bridges (`podman*`) is dropped, so that a task
reaches no other container of the engine, as Docker keeps its bridge networks apart.
The kernel passes a forwarded packet through mangle's FORWARD before filter's, and a
packet dropped there is gone whatever filter's rules say; netavark keeps its rules in
the filter and nat tables, where it puts its accepting jump first and takes its
isolation jumps away as its networks come and go, and never changes mangle. So the
chain and its jump, made once (the shims of the computer take turns at it through a
lock), stand for every task while other projects come and go. The rules carry the
network's ID and go when the network does: `down` removes them, and each network made
or removed sweeps the rules of networks that are gone, and the jumps and chain that
earlier shims kept in the filter table once that chain holds no live network's rules.
Where the rules cannot be added (rootless podman, no iptables), the network is made
all the same, and a line "podman-docker: notice: ..." on standard error says what is
not kept apart; `up` passes it on, and the harness shows it once.

podman-compose 1.0.3 puts every container on the project's default network, also one
with a `network_mode`, which podman refuses ("cannot set multiple networks without
bridge network mode"); it knows no `service:NAME` mode and reads `networks` only as a
list of names. So `up` hands each service's mode (`service:NAME` turned into
`container:` and NAME's container) and aliases over as labels, and runs podman-compose
with `--podman-path compose-podman` (beside this file), whose `run` and `create` come
back here (`--podman`): the mode takes the place of the default network, the aliases
join it. Docker Compose does all this itself.

PODMAN_DOCKER_LABEL, when set, holds labels ("key=value", one a line) that every
container and network the shim starts carries, so that a caller can find what a run
of its own left behind.
"""
import fcntl
import json
import os
import re
import shlex
import subprocess
import sys

import yaml

PROJECT_LABEL = "com.docker.compose.project"
REPLACED_LISTS = {"command", "entrypoint", "healthcheck"}
NETWORK_MODE_LABEL = "org.pellumbrix.shim.network-mode"
ALIASES_LABEL = "org.pellumbrix.shim.aliases"
ISOLATION_CHAIN = "PELLUMBRIX_ISOLATION"
ISOLATION_COMMENT = "pellumbrix-isolation "
# The shim's chain lives in the mangle table: the kernel passes a forwarded packet
# through its FORWARD before the filter table's, and netavark never changes it.
ISOLATION_TABLE = "mangle"
FIREWALLS = ("iptables", "ip6tables")
# Where the shims of this computer take turns at the firewall (the first that opens).
FIREWALL_LOCKS = ("/run/lock/pellumbrix-podman-docker.lock", "/tmp/pellumbrix-podman-docker.lock")
# The bridges netavark makes are podman0 (the default network), podman1, ...
ENGINE_BRIDGES = "podman+"
NOTICE = "podman-docker: notice: "


def fail(message, code=1):
    sys.stderr.write(f"docker shim: {message}\n")
    return code


def podman_lines(args):
    done = subprocess.run(["podman", *args], capture_output=True, text=True)
    return [line for line in done.stdout.splitlines() if line.strip()]


def as_mapping(value, bare=""):
    """environment, labels and build arguments may be lists of NAME=value; an item
    without "=" gets `bare` (a build argument's None: the environment's value)."""
    if isinstance(value, list):
        mapping = {}
        for item in value:
            name, equals, text = str(item).partition("=")
            mapping[name] = text if equals else bare
        return mapping
    return value


def as_build(value):
    """A build given by its context alone is a build with that context."""
    return {"context": value} if isinstance(value, str) else value


def merge(base, extra):
    for key, value in extra.items():
        old = base.get(key)
        if key in ("environment", "labels", "args"):
            bare = None if key == "args" else ""
            value, old = as_mapping(value, bare), as_mapping(old, bare)
        if key == "build":
            value, old = as_build(value), as_build(old)
        if isinstance(old, dict) and isinstance(value, dict):
            base[key] = merge(dict(old), value)
        elif isinstance(old, list) and isinstance(value, list) and key not in REPLACED_LISTS:
            base[key] = old + value
        else:
            base[key] = value
    return base


VARIABLE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
OPERATORS = (":-", "-", ":?", "?", ":+", "+")


def dotenv(directory):
    """The project folder's .env as Docker Compose reads it: NAME=value lines."""
    values = {}
    try:
        with open(os.path.join(directory, ".env")) as handle:
            lines = handle.read().splitlines()
    except OSError:
        return values
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("export "):
            line = line[len("export "):].lstrip()
        name, equals, value = line.partition("=")
        if not equals:
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        values[name.strip()] = value
    return values


def closing_brace(text, start):
    """The index of the "}" that closes the "${" before `start`, nested ones skipped."""
    depth = 1
    at = start
    while at < len(text):
        if text.startswith("${", at):
            depth += 1
            at += 2
            continue
        if text[at] == "}":
            depth -= 1
            if depth == 0:
                return at
        at += 1
    return -1


def interpolate(text, env):
    out = []
    at = 0
    while at < len(text):
        sign = text.find("$", at)
        if sign < 0:
            out.append(text[at:])
            break
        out.append(text[at:sign])
        following = text[sign + 1:sign + 2]
        if following == "$":
            out.append("$")
            at = sign + 2
        elif following == "{":
            end = closing_brace(text, sign + 2)
            inner = text[sign + 2:end] if end >= 0 else ""
            name = VARIABLE.match(inner)
            if end < 0 or not name:
                raise ValueError(f'invalid interpolation format for "{text}"')
            rest = inner[name.end():]
            out.append(substitute(name.group(0), rest, env, text))
            at = end + 1
        else:
            name = VARIABLE.match(text, sign + 1)
            if name:
                out.append(substitute(name.group(0), "", env, text))
                at = name.end()
            else:
                out.append("$")
                at = sign + 1
    return "".join(out)


def substitute(name, rest, env, text):
    value = env.get(name)
    if not rest:
        if value is None:
            sys.stderr.write(f'docker shim: the "{name}" variable is not set; it reads as an empty text\n')
        return value or ""
    operator = next((op for op in OPERATORS if rest.startswith(op)), None)
    if operator is None:
        raise ValueError(f'invalid interpolation format for "{text}"')
    argument = rest[len(operator):]
    present = bool(value) if operator.startswith(":") else value is not None
    if operator in (":-", "-"):
        return value if present else interpolate(argument, env)
    if operator in (":?", "?"):
        if not present:
            raise ValueError(f"required variable {name} is missing a value: {interpolate(argument, env)}")
        return value
    return interpolate(argument, env) if present else ""


def each_text(value, change):
    """The value with `change` applied to every text in it (mapping keys stay)."""
    if isinstance(value, dict):
        return {key: each_text(item, change) for key, item in value.items()}
    if isinstance(value, list):
        return [each_text(item, change) for item in value]
    if isinstance(value, str):
        return change(value)
    return value


def run_labels():
    text = os.environ.get("PODMAN_DOCKER_LABEL", "")
    return [line.strip() for line in text.splitlines() if "=" in line.strip()]


def with_run_labels(document):
    """Every service and network of the document carries the run's labels."""
    labels = run_labels()
    if not labels:
        return document
    extra = dict(label.split("=", 1) for label in labels)
    for service in (document.get("services") or {}).values():
        service["labels"] = merge(dict(as_mapping(service.get("labels")) or {}), extra)
    networks = document.get("networks") or {"default": None}
    for name, network in list(networks.items()):
        network = dict(network or {})
        if not network.get("external"):
            network["labels"] = merge(dict(as_mapping(network.get("labels")) or {}), extra)
        networks[name] = network
    document["networks"] = networks
    return document


def host_path(base, path):
    """A host path of a Compose file as Docker Compose reads it."""
    if path.startswith("~"):
        return os.path.expanduser(path)
    return os.path.normpath(os.path.join(base, path))


def resolved_volume(base, volume):
    """A bind's relative or `~` source resolved; named volumes stay as they are."""
    if isinstance(volume, str):
        source, colon, rest = volume.partition(":")
        if colon and source[:1] in (".", "~"):
            return host_path(base, source) + ":" + rest
        return volume
    if isinstance(volume, dict) and volume.get("type") == "bind":
        source = volume.get("source")
        if isinstance(source, str) and source and not source.startswith("/"):
            return dict(volume, source=host_path(base, source))
    return volume


def resolve_host_paths(document, base):
    for service in (document.get("services") or {}).values():
        if not isinstance(service, dict):
            continue
        volumes = service.get("volumes")
        if isinstance(volumes, (list, str)):
            # podman-compose takes a single entry for a list.
            service["volumes"] = [resolved_volume(base, volume) for volume in
                                  (volumes if isinstance(volumes, list) else [volumes])]
        env_file = service.get("env_file")
        if isinstance(env_file, str):
            service["env_file"] = host_path(base, env_file)
        elif isinstance(env_file, list):
            service["env_file"] = [
                host_path(base, item) if isinstance(item, str)
                else dict(item, path=host_path(base, item["path"])) if isinstance(item, dict)
                and isinstance(item.get("path"), str) else item
                for item in env_file]
    for kind in ("secrets", "configs"):
        for entry in (document.get(kind) or {}).values():
            if isinstance(entry, dict) and isinstance(entry.get("file"), str):
                entry["file"] = host_path(base, entry["file"])
    return document


def merged(files, directory, interpolating=True):
    base = directory or os.path.dirname(os.path.abspath(files[0]))
    env = {**dotenv(base), **os.environ}
    document = {}
    for name in files:
        with open(name) as handle:
            loaded = yaml.safe_load(handle) or {}
        if not isinstance(loaded, dict):
            raise ValueError(f"{name} is not a mapping")
        if interpolating:
            loaded = each_text(loaded, lambda text: interpolate(text, env))
        document = merge(document, loaded)
    for service in (document.get("services") or {}).values():
        build = service.get("build")
        if isinstance(build, str):
            service["build"] = {"context": build}
            build = service["build"]
        if isinstance(build, dict):
            build["context"] = os.path.normpath(os.path.join(base, build.get("context", ".")))
    if interpolating:
        resolve_host_paths(document, base)
    return document


def podman_networking(project, document):
    """Each service's network mode and aliases as labels for the podman front."""
    services = document.get("services") or {}

    def container_of(name):
        service = services.get(name)
        named = service.get("container_name") if isinstance(service, dict) else None
        return named or f"{project}_{name}_1"

    for service in services.values():
        if not isinstance(service, dict):
            continue
        labels = {}
        mode = service.pop("network_mode", None)
        if mode:
            mode = str(mode)
            if mode.startswith("service:"):
                mode = "container:" + container_of(mode[len("service:"):])
            elif mode == "default":
                mode = "bridge"
            labels[NETWORK_MODE_LABEL] = mode
        aliases = []
        networks = service.get("networks")
        for network in (networks.values() if isinstance(networks, dict) else []):
            for alias in (network or {}).get("aliases") or []:
                if alias not in aliases:
                    aliases.append(str(alias))
        if aliases:
            labels[ALIASES_LABEL] = ",".join(aliases)
        if isinstance(networks, dict):
            # podman-compose 1.0.3 reads only a list of network names.
            service["networks"] = list(networks)
        if labels:
            service["labels"] = merge(dict(as_mapping(service.get("labels")) or {}), labels)
    return document


def label_value(args, key):
    for at in range(len(args) - 1):
        if args[at] == "--label" and args[at + 1].startswith(key + "="):
            return args[at + 1][len(key) + 1:]
    return None


def isolation_given(args):
    """Whether `network create`'s own options already say whether to isolate."""
    for at, word in enumerate(args):
        if word in ("--opt", "-o") and at + 1 < len(args) and args[at + 1].startswith("isolate="):
            return True
        if word.startswith(("--opt=isolate=", "-oisolate=")):
            return True
    return False


def firewall(tool, args, table=ISOLATION_TABLE):
    """One call of iptables or ip6tables on a table: whether it did it, and its words."""
    try:
        done = subprocess.run([tool, "-w", "-t", table, *args], capture_output=True, text=True)
    except OSError as error:
        return False, f"{tool} can't run: {error.strerror}"
    return done.returncode == 0, (done.stderr or done.stdout).strip()


def chain_rules(tool, table, chain):
    """The rules of a chain, each as the arguments that add it; None where there is no
    such chain (or it cannot be read)."""
    listed, text = firewall(tool, ["-S", chain], table)
    if not listed:
        return None
    return [shlex.split(line) for line in text.splitlines() if line.startswith(f"-A {chain} ")]


def rule_network(rule):
    """The network ID a rule of the shim's chain carries in its comment."""
    for at in range(len(rule) - 1):
        if rule[at] == "--comment" and rule[at + 1].startswith(ISOLATION_COMMENT):
            return rule[at + 1][len(ISOLATION_COMMENT):]
    return None


class FirewallLock:
    """The lock every shim of this computer holds while it changes the chains' places
    and jumps, so that none takes away what another just put there."""

    def __enter__(self):
        self.fd = None
        for path in FIREWALL_LOCKS:
            try:
                self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
                break
            except OSError:
                continue
        if self.fd is not None:
            fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_):
        if self.fd is not None:
            os.close(self.fd)


def sweep_earlier(tool):
    """Removes what earlier shims left in the filter table (their jumps from FORWARD and
    their chain) once that chain holds no rule: while it holds a live network's rules,
    an earlier shim still running beside this one keeps a task apart with them."""
    with FirewallLock():
        if chain_rules(tool, "filter", ISOLATION_CHAIN) != []:
            return
        for rule in chain_rules(tool, "filter", "FORWARD") or []:
            if rule[-2:] == ["-j", ISOLATION_CHAIN]:
                firewall(tool, ["-D", *rule[1:]], "filter")
        firewall(tool, ["-X", ISOLATION_CHAIN], "filter")


def network_ids():
    """The IDs of the engine's networks; None where podman cannot list them."""
    done = subprocess.run(["podman", "network", "ls", "--no-trunc", "--format", "{{.ID}}"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return {line.strip() for line in done.stdout.splitlines() if line.strip()}


def sweep_isolation():
    """Removes the rules of networks that are gone, from the shim's chain and from the
    one earlier shims kept in the filter table, and then the earlier shims' chain where
    it is left empty. The rules are read before the networks, so that a network made
    meanwhile, whose rules may not be read yet, keeps them; where podman cannot say
    which networks there are, every rule stays (the networks of other tasks keep
    theirs)."""
    found = {(tool, table): chain_rules(tool, table, ISOLATION_CHAIN)
             for tool in FIREWALLS for table in (ISOLATION_TABLE, "filter")}
    networks = None
    for (tool, table), rules in found.items():
        for rule in rules or []:
            if networks is None:
                networks = network_ids()
                if networks is None:
                    return
            if rule_network(rule) not in networks:
                firewall(tool, ["-D", *rule[1:]], table)
        if table == "filter" and rules is not None:
            sweep_earlier(tool)


def chain_in_place(tool):
    """Makes the shim's chain and the jump to it from FORWARD where they are not yet;
    None when they stand, else why not. netavark never changes the mangle table, so
    once there they stay as they are."""
    with FirewallLock():
        firewall(tool, ["-N", ISOLATION_CHAIN])  # there already but for the first network
        if firewall(tool, ["-C", "FORWARD", "-j", ISOLATION_CHAIN])[0]:
            return None
        done, words = firewall(tool, ["-I", "FORWARD", "1", "-j", ISOLATION_CHAIN])
        return None if done else words


def keep_apart(name):
    """Adds the rules that keep the network from the engine's other networks, with the
    jump to them from FORWARD; None when they hold, else why they could not be added."""
    found = podman_lines(["network", "inspect", name, "--format",
                          "{{.NetworkInterface}} {{.ID}} {{.IPv6Enabled}}"])
    fields = found[0].split() if found else []
    if len(fields) != 3:
        return "podman didn't say which bridge the network has"
    bridge, network_id, ipv6 = fields
    sweep_isolation()
    comment = ["-m", "comment", "--comment", ISOLATION_COMMENT + network_id]
    for tool in ("iptables", *(("ip6tables",) if ipv6 == "true" else ())):
        why = chain_in_place(tool)
        if why is not None:
            return why
        for rule in (["-i", bridge, "-o", bridge, *comment, "-j", "RETURN"],
                     ["-i", bridge, "-o", ENGINE_BRIDGES, *comment, "-j", "DROP"]):
            done, words = firewall(tool, ["-A", ISOLATION_CHAIN, *rule])
            if not done:
                return words
    return None


def say_not_kept_apart(name, isolated, why):
    """The notice that the network is not kept apart, with what it reaches and why."""
    reach = ("the containers on the engine's default network and on networks made without isolation"
             if isolated else "the containers on every other network of the engine")
    sys.stderr.write(f"{NOTICE}the task's network {name} is not kept apart from the engine's other networks: "
                     f"it reaches {reach} by address (the shim's firewall rules could not be added: {why})\n")


def isolated_network(args):
    """`network create` as podman-compose runs it: made with podman's `isolate`
    option (without it where this podman refuses it), then kept from the engine's
    other networks by the shim's rules. What is not kept apart is said on standard
    error."""
    # A Compose file's own `isolate` option stands; the shim's rules come all the same.
    given = isolation_given(args)
    option = [] if given else ["--opt", "isolate=true"]
    done = subprocess.run(["podman", "network", "create", *option, *args[2:]], capture_output=True, text=True)
    isolated = not given
    if not given and done.returncode != 0 and "isolate" in done.stdout + done.stderr:
        isolated = False
        done = subprocess.run(["podman", "network", "create", *args[2:]], capture_output=True, text=True)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        return done.returncode
    names = done.stdout.split()
    name = names[-1] if names else args[-1]
    why = keep_apart(name)
    if why is not None:
        say_not_kept_apart(name, isolated, why)
    return 0


def podman_front(argv):
    """podman as podman-compose runs it: `run` and `create` get the service's network
    mode in place of the default network that podman-compose adds (always the four
    arguments "--net", NETWORKS, "--network-alias", SERVICE), and its aliases; the
    project's networks are made isolated."""
    args = list(argv)
    if args[:2] == ["network", "create"]:
        sys.exit(isolated_network(args))
    if args[:1] in (["run"], ["create"]):
        mode = label_value(args, NETWORK_MODE_LABEL)
        aliases = label_value(args, ALIASES_LABEL)
        at = next((i for i in range(len(args) - 3) if args[i] == "--net" and args[i + 2] == "--network-alias"), None)
        if at is not None and mode is not None:
            args[at:at + 4] = ["--network", mode]
        elif at is not None and aliases:
            args[at + 4:at + 4] = [part for alias in aliases.split(",") for part in ("--network-alias", alias)]
    os.execvp("podman", ["podman", *args])


def containers(project):
    return podman_lines(["ps", "-a", "--filter", f"label={PROJECT_LABEL}={project}", "--format", "{{.Names}}"])


def down(project, volumes):
    names = containers(project)
    if names:
        subprocess.run(["podman", "rm", "-f", "-t", "0", "-v", *names], capture_output=True)
    for kind in ("network", *(["volume"] if volumes else [])):
        found = podman_lines([kind, "ls", "-q", "--filter", f"label={PROJECT_LABEL}={project}"])
        if found:
            subprocess.run(["podman", kind, "rm", "-f", *found], capture_output=True)
    # The firewall rules of the networks that went (and of any gone before) go too.
    sweep_isolation()
    return 0


def build(project, document):
    for name, service in (document.get("services") or {}).items():
        spec = service.get("build")
        if not isinstance(spec, dict):
            continue
        tag = service.get("image") or f"{project}_{name}"
        args = ["podman", "build", "-t", tag]
        if spec.get("dockerfile"):
            args += ["-f", os.path.join(spec["context"], spec["dockerfile"])]
        # A build argument without a value takes the environment's, as Docker Compose does.
        for key, value in (as_mapping(spec.get("args"), None) or {}).items():
            args += ["--build-arg", key if value is None else f"{key}={value}"]
        done = subprocess.run(args + [spec["context"]])
        if done.returncode != 0:
            return done.returncode
    return 0


def compose(argv):
    project, directory, files, rest = None, None, [], []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ("-p", "--project-name"):
            project = argv[i + 1]
            i += 2
        elif arg == "--project-directory":
            directory = argv[i + 1]
            i += 2
        elif arg in ("-f", "--file"):
            files.append(argv[i + 1])
            i += 2
        elif arg == "--progress":
            i += 2
        else:
            rest = argv[i:]
            break
    if not rest:
        return fail("no compose command")
    command, options = rest[0], rest[1:]
    if command == "version":
        # What answers for Compose here: podman-compose, when it is installed.
        try:
            return subprocess.run(["podman-compose", "version"]).returncode
        except OSError as error:
            return fail(f"podman-compose can't run ({error}): scripts/setup installs it")
    if command == "down":
        return down(project, "--volumes" in options or "-v" in options)
    if command == "logs":
        tail = options[options.index("--tail") + 1] if "--tail" in options else "all"
        for name in containers(project):
            subprocess.run(["podman", "logs", "--tail", tail, name])
        return 0
    if not files:
        return fail(f"compose {command} needs -f files")
    try:
        document = merged(files, directory, "--no-interpolate" not in options)
    except (OSError, ValueError, yaml.YAMLError) as error:
        return fail(str(error))
    if command == "config":
        print(json.dumps(document))
        return 0
    if command == "build":
        return build(project, document)
    if command == "up":
        target = os.path.join(os.path.dirname(os.path.abspath(files[0])), ".shim-compose.json")
        # podman-compose interpolates once more: every "$" left is meant as it stands.
        escaped = each_text(with_run_labels(podman_networking(project, document)),
                            lambda text: text.replace("$", "$$"))
        with open(target, "w") as handle:
            json.dump(escaped, handle)
        front = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compose-podman")
        done = subprocess.run(["podman-compose", "--podman-path", front, "-p", project, "-f", target, "up", "-d",
                               "--no-build"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # --wait: every container of the project must be running.
        every = containers(project)
        running = podman_lines(["ps", "--filter", f"label={PROJECT_LABEL}={project}", "--filter",
                                "status=running", "--format", "{{.Names}}"])
        if done.returncode != 0 or not every or sorted(every) != sorted(running):
            sys.stdout.write(done.stdout + f"running: {running} of {every}\n")
            return done.returncode or 1
        # What the making of the networks and the start of the containers said is not
        # kept apart reaches the caller.
        for line in done.stdout.splitlines():
            if line.startswith(NOTICE):
                sys.stderr.write(line + "\n")
        return 0
    return fail(f"compose {command} is not supported here")


def plain(argv):
    args = [re.sub(r'\{\{\s*\.Label\s+"([^"]*)"\s*\}\}', r'{{index .Labels "\1"}}', arg) for arg in argv]
    if args[:2] == ["rm", "-f"]:
        args = ["rm", "-f", "-t", "0", *args[2:]]
    if args and args[0] in ("run", "create"):
        for label in run_labels():
            args[1:1] = ["--label", label]
    os.execvp("podman", ["podman", *args])


def main(argv):
    if argv and argv[0] == "--podman":
        podman_front(argv[1:])
    if argv and argv[0] == "compose":
        return compose(argv[1:])
    plain(argv)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
