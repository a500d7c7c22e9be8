/**
 * The page's copy of the per-window command permissions, resolved from the
 * same capability document the native side's table is generated from.
 */
import document from '../../context/permissions.json';

interface Permission {
  allow?: string[];
  deny?: string[];
}
interface Capability {
  identifier: string;
  windows: string[];
  permissions: string[];
}
export interface CapabilityDocument {
  permissions: Record<string, Permission>;
  shellPermissions: Record<string, Permission>;
  capabilities: Capability[];
}

export interface AccessLists {
  allowed: Map<string, string[]>;
  denied: Map<string, string[]>;
}

function lookup(doc: CapabilityDocument, id: string): Permission {
  const own = doc.permissions[id] ?? doc.shellPermissions[id];
  if (own) return own;
  const single = /^(allow|deny)-(.+)$/.exec(id);
  if (!single) throw new Error(`unknown permission ${id}`);
  const command = single[2].replaceAll('-', '_');
  return single[1] === 'allow' ? { allow: [command] } : { deny: [command] };
}

/** Command name -> window labels, in capability order. */
export function resolve(doc: CapabilityDocument): AccessLists {
  const allowed = new Map<string, string[]>();
  const denied = new Map<string, string[]>();
  for (const capability of doc.capabilities) {
    for (const id of capability.permissions) {
      const permission = lookup(doc, id);
      for (const [list, target] of [
        [permission.allow, allowed],
        [permission.deny, denied],
      ] as const) {
        for (const command of list ?? []) target.set(command, [...(target.get(command) ?? []), ...capability.windows]);
      }
    }
  }
  return { allowed, denied };
}

export const ACCESS = resolve(document as CapabilityDocument);

/** Whether the window labelled `label` may call `command`; a denial wins. */
export function admits(command: string, label: string, access: AccessLists = ACCESS): boolean {
  if (access.denied.get(command)?.includes(label)) return false;
  return access.allowed.get(command)?.includes(label) ?? false;
}
