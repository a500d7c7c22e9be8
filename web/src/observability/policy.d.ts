declare module 'virtual:telemetry-policy' {
  const policy: {
    diagnosticNumbers: Record<string, [number, number]>;
    diagnosticEnums: Record<string, string[]>;
    labels: string[];
    values: string[];
    keys: string[];
    sources: string[];
    functions: string[];
  };
  export default policy;
}
